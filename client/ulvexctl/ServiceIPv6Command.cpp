// ulvexctl service ipv6 SERVICE MODE [--address A] [--prefix-length N] [--router R]
#include <iostream>
#include <memory>
#include <utility>

#include "Command.h"
#include "ReplyPrinters.h"

namespace ulvex::ctl {
namespace {

struct Options {
    std::string service, mode, address, router;
    std::optional<std::int64_t> prefixLength;
};

const CommandRegistration ipv6(
    "service ipv6", "set a network service's IPv6 configuration", [](Subcommand& app) -> Runner {
        auto o = std::make_shared<Options>();
        app.addOption("service", o->service, "the network service, e.g. Wi-Fi").required();
        app.addOption("mode", o->mode, "the mode")
            .required()
            .oneOf({"automatic", "manual", "linkLocalOnly", "off"});
        app.addOption("--address", o->address, "the address (manual)");
        app.addOption("--prefix-length", o->prefixLength, "the prefix length (manual)")
            .range(0, 128);
        app.addOption("--router", o->router, "the router (manual)");
        app.footer(
            "Example:\n  ulvexctl service ipv6 Ethernet manual --address 2001:db8::20 "
            "--prefix-length 64 --router 2001:db8::1");
        return [o](const Context& context) {
            // An option the mode does not take would be dropped unseen: refused instead.
            if (o->mode != "manual")
                for (const auto& [given, name] :
                     {std::pair{!o->address.empty(), "--address"},
                      std::pair{o->prefixLength.has_value(), "--prefix-length"},
                      std::pair{!o->router.empty(), "--router"}})
                    if (given)
                        return fail(exitUsage, "service ipv6 " + o->mode + " takes no " + name +
                                                   " (see ulvexctl service ipv6 --help)");
            if (o->mode == "manual" &&
                (o->address.empty() || o->router.empty() || !o->prefixLength)) {
                std::cerr << "ulvexctl: service ipv6 manual needs --address, --prefix-length and "
                             "--router\n";
                return exitUsage;
            }
            return report(context.call(protocol::Selector::applyIPv6,
                                       {o->service, o->mode, o->router, o->address,
                                        o->prefixLength.value_or(0)}),
                          context, printDone(o->service + " IPv6: set to " + o->mode));
        };
    });

}  // namespace
}  // namespace ulvex::ctl
