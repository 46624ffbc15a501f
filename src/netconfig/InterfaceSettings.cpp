// An interface's hold-until-needed flag and MTU in the SystemConfiguration preferences, and a
// tunnel's MTU set directly.
#include <optional>
#include <string>

#include "netconfig/ArgumentRejections.h"
#include "netconfig/InterfaceTools.h"
#include "netconfig/Validators.h"
#include "platform/expected.h"
#include "platform/sysconfig.h"
#include "service/HelperService.h"
#include "service/UlvexHelperConstants.h"

namespace ulvex {
namespace {

namespace sysconfig = platform::sysconfig;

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

}  // namespace

void HelperService::setInterfaceHoldUntilNeeded(std::string bsdName,
                                                std::optional<std::int64_t> hold, BoolReply reply) {
    if (!netconfig::isValidBSDName(bsdName)) {
        reply(false, "Invalid interface name.");
        return;
    }
    auto sc = sysconfig::current();
    auto preferences = sc->preferencesCreate(UlvexHelperConstants::machServiceName);
    auto set = preferences ? preferences->copyCurrentSet() : std::nullopt;
    if (!set || !set->setID) {
        reply(false, preferencesUnavailable);
        return;
    }
    std::string path = "/Sets/" + *set->setID + "/Network/Interface/" + bsdName;
    auto entry = preferences->pathGetValue(path).value_or(sysconfig::PropertyList::object());
    if (!entry.is_object()) entry = sysconfig::PropertyList::object();
    if (hold)
        entry["DisableUntilNeeded"] = *hold;
    else
        entry.erase("DisableUntilNeeded");
    if (!preferences->pathSetValue(path, entry) || !preferences->commitChanges()) {
        reply(false, "Could not write the interface flag (SCError " + scError(*sc) + ").");
        return;
    }
    if (!preferences->applyChanges()) {
        log.error("DisableUntilNeeded written but apply failed (SCError %{public}d)", sc->error());
    }
    log.notice("DisableUntilNeeded on %{public}s → %{public}s", bsdName,
               !hold ? "removed" : (*hold != 0 ? "1" : "0"));
    reply(true, std::nullopt);
}

void HelperService::setInterfaceMTU(std::string bsdName, std::int64_t mtu, BoolReply reply) {
    if (!netconfig::isValidBSDName(bsdName)) {
        reply(false, "Invalid interface name: " + bsdName);
        return;
    }
    if (netconfig::isValidTunnelInterfaceName(bsdName)) {
        reply(false, bsdName + " is a tunnel interface — use setRawInterfaceMTU.");
        return;
    }
    auto sc = sysconfig::current();
    auto preferences = sc->preferencesCreate(UlvexHelperConstants::machServiceName);
    auto set = preferences ? preferences->copyCurrentSet() : std::nullopt;
    auto services = set ? preferences->copyServices(*set) : std::nullopt;
    if (!services) {
        reply(false, preferencesUnavailable);
        return;
    }
    auto fail = [&](const std::string& message) {
        log.error("setInterfaceMTU failed: %{public}s", message);
        reply(false, message);
    };
    auto found = rangedInterface(*preferences, *services, bsdName);
    if (!found) return fail(found.error().message);
    const auto& [interface, range] = *found;
    if (auto rejection = netconfig::rejectionForInterfaceMTU(mtu, range.minimum, range.maximum)) {
        return fail(*rejection + " (" + bsdName + ")");
    }
    // Accepted, so within the device's range and a 32-bit value.
    if (!preferences->setMTU(interface, static_cast<std::int32_t>(mtu)))
        return fail("SCNetworkInterfaceSetMTU refused (SCError " + scError(*sc) + ")");
    if (!preferences->commitChanges())
        return fail("Could not commit the MTU (SCError " + scError(*sc) + ")");
    if (!preferences->applyChanges())
        log.error("MTU written but apply failed (SCError %{public}d)", sc->error());
    log.notice("set MTU for %{public}s → %ld (device range %d…%d)", bsdName, mtu, range.minimum,
               range.maximum);
    reply(true, std::nullopt);
}

void HelperService::setRawInterfaceMTU(std::string bsdName, std::int64_t mtu, BoolReply reply) {
    if (!netconfig::isValidTunnelInterfaceName(bsdName)) {
        reply(false, "Invalid tunnel interface: " + bsdName);
        return;
    }
    if (mtu < tunnelMTUMinimum || mtu > tunnelMTUMaximum) {
        reply(false, "Tunnel MTU out of range: " + std::to_string(mtu) + " (allowed 1280...1500)");
        return;
    }
    if (auto set = netconfig::setMTUWithIfconfig(bsdName, mtu); !set) {
        log.error("setRawInterfaceMTU failed: %{public}s", set.error().message);
        reply(false, set.error().message);
        return;
    }
    log.notice("set tunnel MTU for %{public}s → %ld", bsdName, mtu);
    reply(true, std::nullopt);
}

}  // namespace ulvex
