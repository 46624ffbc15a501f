#include "netconfig/DHCPKick.h"

#include <chrono>
#include <string>
#include <vector>

#include "netconfig/ConfigurationRefresh.h"
#include "netconfig/InterfaceTools.h"
#include "netconfig/SetupOwnership.h"
#include "netconfig/Validators.h"
#include "platform/text.h"
#include "service/InterfaceName.h"
#include "service/ProcessRunner.h"
#include "service/ReplyOutcome.h"
#include "service/StaticLog.h"
#include "service/UlvexHelperConstants.h"

namespace ulvex::netconfig {
namespace {

std::vector<std::string> namesIn(const std::string& listing) {
    std::vector<std::string> names;
    std::string name;
    for (char c : listing + " ") {
        if (c == ' ' || c == '\n') {
            if (!name.empty()) names.push_back(std::move(name));
            name.clear();
        } else {
            name += c;
        }
    }
    return names;
}

}  // namespace

std::vector<service::LogLine> kickDHCPRenewal() {
    using clock = std::chrono::steady_clock;
    std::vector<service::LogLine> lines;
    const auto deadline =
        clock::now() + std::chrono::duration_cast<clock::duration>(
                           std::chrono::duration<double>(UlvexHelperConstants::dhcpNudgeBudget));
    auto listing =
        service::runTool({"/usr/sbin/ipconfig", {"getiflist"}, std::nullopt, ipconfigListBudget});
    if (!listing) return lines;
    auto ownership = setupOwnedInterfaces();
    if (const auto* reason = ownership.unreadableReason())
        lines.push_back(service::noteError(
            "DHCP kick: ownership unreadable, hinting only — %{public}s", *reason));

    std::vector<std::string> refreshed, declined, driverOnly;
    bool outOfBudget = false;
    for (const auto& name : namesIn(listing->out)) {
        if (clock::now() >= deadline) {
            outOfBudget = true;
            break;
        }
        if (!service::isValidInterfaceName(name) || isValidTunnelInterfaceName(name)) continue;
        if (forceConfigurationRefresh(name))
            refreshed.push_back(name);
        else if (ownership.unreadableReason() || ownership.owns(name))
            declined.push_back(name);
        else
            driverOnly.push_back(name);
    }
    if (!refreshed.empty())
        lines.push_back(service::noteNotice("DHCP kick: asked configd to refresh %{public}s",
                                            platform::text::joined(refreshed, ", ")));
    if (!declined.empty())
        lines.push_back(
            service::noteNotice("DHCP kick: refresh declined for %{public}s — left alone",
                                platform::text::joined(declined, ", ")));
    if (!driverOnly.empty()) {
        lines.push_back(service::noteNotice(
            "DHCP kick: %{public}s is driver-provisioned and not SC-hintable — left to its own "
            "DHCP retry",
            platform::text::joined(driverOnly, ", ")));
    }
    if (outOfBudget) {
        lines.push_back(service::noteError(
            "DHCP kick ran out of its %{public}lds budget — some interfaces were not nudged",
            static_cast<long>(UlvexHelperConstants::dhcpNudgeBudget)));
    }
    if (refreshed.empty() && declined.empty() && driverOnly.empty())
        lines.push_back(service::noteNotice("DHCP kick: no DHCP interfaces found"));
    return lines;
}

}  // namespace ulvex::netconfig
