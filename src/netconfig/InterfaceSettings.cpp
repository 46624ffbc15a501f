// An interface's hold-until-needed flag and MTU in the SystemConfiguration preferences, and a
// tunnel's MTU set directly.
#include <optional>
#include <string>
#include <vector>

#include "netconfig/ArgumentRejections.h"
#include "netconfig/InterfaceTools.h"
#include "netconfig/Validators.h"
#include "platform/expected.h"
#include "platform/sysconfig.h"
#include "service/HelperService.h"
#include "service/ReplyOutcome.h"
#include "service/UlvexHelperConstants.h"

namespace ulvex {
namespace {

namespace sysconfig = platform::sysconfig;
using service::LogLine;
using service::outcome::failed;
using service::outcome::refused;
using service::outcome::succeeded;

constexpr const char* preferencesUnavailable = "SystemConfiguration preferences unavailable.";
constexpr std::int64_t tunnelMTUMinimum = 1280;
constexpr std::int64_t tunnelMTUMaximum = 1500;

std::string scError(const sysconfig::SystemConfiguration& sc) {
    return std::to_string(sc.error());
}

// The first service interface with this BSD name whose device answers for its MTU range, or
// the message why there is none.
struct RangedInterface {
    sysconfig::NetworkInterface interface;
    sysconfig::InterfaceMTU range;
};
[[nodiscard]] Expected<RangedInterface> rangedInterface(
    sysconfig::Preferences& preferences, const std::vector<sysconfig::NetworkService>& services,
    const std::string& bsdName) {
    bool matchingServiceSeen = false;
    for (const auto& service : services) {
        if (!service.interface || service.interface->bsdName != bsdName) continue;
        if (auto range = preferences.copyMTU(*service.interface))
            return RangedInterface{*service.interface, *range};
        matchingServiceSeen = true;
    }
    if (matchingServiceSeen) {
        return ulvex::fail(bsdName +
                           " has a network service but no attached device — refusing to write an "
                           "MTU we cannot range-check.");
    }
    return ulvex::fail("No network service in the current set uses " + bsdName + ".");
}

service::BoolOutcome holdUntilNeededOutcome(const std::string& bsdName,
                                            std::optional<std::int64_t> hold) {
    if (!netconfig::isValidBSDName(bsdName)) return refused("Invalid interface name.");
    auto sc = sysconfig::current();
    auto preferences = sc->preferencesCreate(UlvexHelperConstants::machServiceName);
    auto set = preferences ? preferences->copyCurrentSet() : std::nullopt;
    if (!set || !set->setID) return refused(preferencesUnavailable);
    std::string path = "/Sets/" + *set->setID + "/Network/Interface/" + bsdName;
    auto entry = preferences->pathGetValue(path).value_or(sysconfig::PropertyList::object());
    if (!entry.is_object()) entry = sysconfig::PropertyList::object();
    if (hold)
        entry["DisableUntilNeeded"] = *hold;
    else
        entry.erase("DisableUntilNeeded");
    if (!preferences->pathSetValue(path, entry) || !preferences->commitChanges())
        return refused("Could not write the interface flag (SCError " + scError(*sc) + ").");
    std::vector<LogLine> lines;
    if (!preferences->applyChanges()) {
        lines.push_back(LogLine::error(
            "DisableUntilNeeded written but apply failed (SCError %{public}d)", sc->error()));
    }
    lines.push_back(LogLine::notice("DisableUntilNeeded on %{public}s → %{public}s", bsdName,
                                    std::string(!hold ? "removed" : (*hold != 0 ? "1" : "0"))));
    return succeeded(std::move(lines));
}

service::BoolOutcome interfaceMTUOutcome(const std::string& bsdName, std::int64_t mtu) {
    if (!netconfig::isValidBSDName(bsdName)) return refused("Invalid interface name: " + bsdName);
    if (netconfig::isValidTunnelInterfaceName(bsdName))
        return refused(bsdName + " is a tunnel interface — use setRawInterfaceMTU.");
    auto sc = sysconfig::current();
    auto preferences = sc->preferencesCreate(UlvexHelperConstants::machServiceName);
    auto set = preferences ? preferences->copyCurrentSet() : std::nullopt;
    auto services = set ? preferences->copyServices(*set) : std::nullopt;
    if (!services) return refused(preferencesUnavailable);
    auto failedWith = [](const std::string& message) {
        return failed(LogLine::error("setInterfaceMTU failed: %{public}s", message), message);
    };
    auto found = rangedInterface(*preferences, *services, bsdName);
    if (!found) return failedWith(found.error().message);
    const auto& [interface, range] = *found;
    if (auto rejection = netconfig::rejectionForInterfaceMTU(mtu, range.minimum, range.maximum))
        return failedWith(*rejection + " (" + bsdName + ")");
    // Accepted, so within the device's range and a 32-bit value.
    if (!preferences->setMTU(interface, static_cast<std::int32_t>(mtu)))
        return failedWith("SCNetworkInterfaceSetMTU refused (SCError " + scError(*sc) + ")");
    if (!preferences->commitChanges())
        return failedWith("Could not commit the MTU (SCError " + scError(*sc) + ")");
    std::vector<LogLine> lines;
    if (!preferences->applyChanges())
        lines.push_back(
            LogLine::error("MTU written but apply failed (SCError %{public}d)", sc->error()));
    lines.push_back(LogLine::notice("set MTU for %{public}s → %ld (device range %d…%d)", bsdName,
                                    mtu, range.minimum, range.maximum));
    return succeeded(std::move(lines));
}

service::BoolOutcome rawInterfaceMTUOutcome(const std::string& bsdName, std::int64_t mtu) {
    if (!netconfig::isValidTunnelInterfaceName(bsdName))
        return refused("Invalid tunnel interface: " + bsdName);
    if (mtu < tunnelMTUMinimum || mtu > tunnelMTUMaximum) {
        return refused("Tunnel MTU out of range: " + std::to_string(mtu) +
                       " (allowed 1280...1500)");
    }
    if (auto set = netconfig::setMTUWithIfconfig(bsdName, mtu); !set) {
        return failed(LogLine::error("setRawInterfaceMTU failed: %{public}s", set.error().message),
                      set.error().message);
    }
    return succeeded({LogLine::notice("set tunnel MTU for %{public}s → %ld", bsdName, mtu)});
}

}  // namespace

void HelperService::setInterfaceHoldUntilNeeded(std::string bsdName,
                                                std::optional<std::int64_t> hold, BoolReply reply) {
    holdUntilNeededOutcome(bsdName, hold).report(log, reply);
}

void HelperService::setInterfaceMTU(std::string bsdName, std::int64_t mtu, BoolReply reply) {
    interfaceMTUOutcome(bsdName, mtu).report(log, reply);
}

void HelperService::setRawInterfaceMTU(std::string bsdName, std::int64_t mtu, BoolReply reply) {
    rawInterfaceMTUOutcome(bsdName, mtu).report(log, reply);
}

}  // namespace ulvex
