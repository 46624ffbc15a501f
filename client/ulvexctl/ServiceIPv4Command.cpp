// ulvexctl service ipv4 SERVICE MODE [--ip IP] [--mask MASK] [--router ROUTER]
#include <iostream>
#include <memory>
#include <tuple>

#include "Command.h"
#include "ReplyPrinters.h"

namespace ulvex::ctl {
namespace {

struct Options {
    std::string service, mode, ip, mask, router;
};

const CommandRegistration ipv4(
    "service ipv4", "set a network service's IPv4 configuration", [](Subcommand& app) -> Runner {
        auto o = std::make_shared<Options>();
        app.addOption("service", o->service, "the network service, e.g. Wi-Fi").required();
        app.addOption("mode", o->mode, "the mode")
            .required()
            .oneOf({"dhcp", "dhcpWithManualAddress", "manual", "off"});
        app.addOption("--ip", o->ip, "the address (dhcpWithManualAddress, manual)");
        app.addOption("--mask", o->mask, "the subnet mask or prefix length (manual)");
        app.addOption("--router", o->router, "the router (manual)");
        app.footer(
            "Example:\n  ulvexctl service ipv4 Ethernet manual --ip 192.168.1.20 --mask "
            "255.255.255.0 --router 192.168.1.1");
        return [o](const Context& context) {
            // An option the mode does not take would be dropped unseen: refused instead.
            const bool takesIP = o->mode == "manual" || o->mode == "dhcpWithManualAddress";
            const bool takesMaskAndRouter = o->mode == "manual";
            for (const auto& [given, name, taken] :
                 {std::tuple{!o->ip.empty(), "--ip", takesIP},
                  std::tuple{!o->mask.empty(), "--mask", takesMaskAndRouter},
                  std::tuple{!o->router.empty(), "--router", takesMaskAndRouter}})
                if (given && !taken)
                    return fail(exitUsage, std::string("service ipv4 ") + o->mode + " takes no " +
                                               name + " (see ulvexctl service ipv4 --help)");
            bool needsIP = takesIP;
            if ((needsIP && o->ip.empty()) ||
                (o->mode == "manual" && (o->mask.empty() || o->router.empty()))) {
                std::cerr << "ulvexctl: service ipv4 " << o->mode << " needs --ip"
                          << (o->mode == "manual" ? ", --mask and --router" : "") << "\n";
                return exitUsage;
            }
            return report(context.call(protocol::Selector::applyIPv4,
                                       {o->service, o->mode, o->ip, o->mask, o->router}),
                          context, printDone(o->service + " IPv4: set to " + o->mode));
        };
    });

}  // namespace
}  // namespace ulvex::ctl
