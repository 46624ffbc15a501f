// restoreDriverProvisionedInterface: brings up an interface that no network service owns and
// starts DHCP on it, refusing whenever a service owns it, before or during the repair.
#include <string>

#include "netconfig/InterfaceTools.h"
#include "netconfig/SetupOwnership.h"
#include "netconfig/Validators.h"
#include "service/HelperService.h"

namespace ulvex {

void HelperService::restoreDriverProvisionedInterface(std::string bsdName, BoolReply reply) {
    if (!netconfig::isValidBSDName(bsdName)) {
        reply(false, "Invalid interface name.");
        return;
    }
    if (netconfig::isValidTunnelInterfaceName(bsdName)) {
        reply(false, "Refusing to re-lease a tunnel interface: " + bsdName);
        return;
    }
    auto before = netconfig::setupOwnedInterfaces();
    if (const auto* reason = before.unreadableReason()) {
        reply(false, "Cannot verify " + bsdName + " is driver-provisioned: " + *reason);
        return;
    }
    if (before.owns(bsdName)) {
        reply(false, bsdName + " is a configured network service — not driver-provisioned.");
        return;
    }
    auto fail = [&](const std::string& message) {
        log.error("restoreDriverProvisionedInterface failed: %{public}s", message);
        reply(false, message);
    };
    if (auto up =
            netconfig::runInterfaceTool("/sbin/ifconfig", {bsdName, "up"},
                                        netconfig::ifconfigBudget, "ifconfig " + bsdName + " up");
        !up) {
        return fail(up.error().message);
    }
    // A service may have been created for the interface while it was coming up.
    auto now = netconfig::setupOwnedInterfaces();
    if (const auto* reason = now.unreadableReason())
        return fail("Cannot re-verify " + bsdName + " before writing: " + *reason);
    if (now.owns(bsdName)) {
        return fail(bsdName +
                    " became a configured network service while the repair was running — "
                    "refusing to displace it.");
    }
    if (auto leased = netconfig::runInterfaceTool("/usr/sbin/ipconfig", {"set", bsdName, "DHCP"},
                                                  netconfig::ipconfigSetBudget,
                                                  "ipconfig set " + bsdName + " DHCP");
        !leased) {
        return fail(leased.error().message);
    }
    log.notice("re-leased driver-provisioned interface %{public}s", bsdName);
    reply(true, std::nullopt);
}

}  // namespace ulvex
