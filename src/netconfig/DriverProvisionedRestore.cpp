// restoreDriverProvisionedInterface: brings up an interface that no network service owns and
// starts DHCP on it, refusing whenever a service owns it, before or during the repair.
#include <string>

#include "netconfig/InterfaceTools.h"
#include "netconfig/SetupOwnership.h"
#include "netconfig/Validators.h"
#include "service/HelperService.h"
#include "service/ReplyOutcome.h"

namespace ulvex {
namespace {

using service::LogLine;
using service::outcome::failed;
using service::outcome::refused;

service::BoolOutcome restoreOutcome(const std::string& bsdName) {
    if (!netconfig::isValidBSDName(bsdName)) return refused("Invalid interface name.");
    if (netconfig::isValidTunnelInterfaceName(bsdName))
        return refused("Refusing to re-lease a tunnel interface: " + bsdName);
    auto before = netconfig::setupOwnedInterfaces();
    if (const auto* reason = before.unreadableReason())
        return refused("Cannot verify " + bsdName + " is driver-provisioned: " + *reason);
    if (before.owns(bsdName))
        return refused(bsdName + " is a configured network service — not driver-provisioned.");
    auto failedWith = [](const std::string& message) {
        return failed(
            LogLine::error("restoreDriverProvisionedInterface failed: %{public}s", message),
            message);
    };
    if (auto up =
            netconfig::runInterfaceTool("/sbin/ifconfig", {bsdName, "up"},
                                        netconfig::ifconfigBudget, "ifconfig " + bsdName + " up");
        !up) {
        return failedWith(up.error().message);
    }
    // A service may have been created for the interface while it was coming up.
    auto now = netconfig::setupOwnedInterfaces();
    if (const auto* reason = now.unreadableReason())
        return failedWith("Cannot re-verify " + bsdName + " before writing: " + *reason);
    if (now.owns(bsdName)) {
        return failedWith(bsdName +
                          " became a configured network service while the repair was running — "
                          "refusing to displace it.");
    }
    if (auto leased = netconfig::runInterfaceTool("/usr/sbin/ipconfig", {"set", bsdName, "DHCP"},
                                                  netconfig::ipconfigSetBudget,
                                                  "ipconfig set " + bsdName + " DHCP");
        !leased) {
        return failedWith(leased.error().message);
    }
    return service::outcome::succeeded(
        {LogLine::notice("re-leased driver-provisioned interface %{public}s", bsdName)});
}

}  // namespace

void HelperService::restoreDriverProvisionedInterface(std::string bsdName, BoolReply reply) {
    restoreOutcome(bsdName).report(log, reply);
}

}  // namespace ulvex
