// ulvexctl lan-isolation on|off: cut this Mac off the other hosts of its local network (the
// gateway, DHCP and the listed resolvers stay reachable), or put the stock pf ruleset back.
#include <functional>
#include <iostream>
#include <memory>

#include "Command.h"

namespace ulvex::ctl {
namespace {

struct Request {
    std::string interface;
    std::string gateway;
    std::string subnet;
    std::vector<std::string> dns;
    std::string gateway6;  // empty: none
    std::vector<std::string> prefixes6;
    std::vector<std::string> dns6;
};

client::List texts(const std::vector<std::string>& values) {
    client::List list;
    for (const auto& value : values)
        list.emplace_back(value);
    return list;
}

client::List arguments(bool enabled, const Request& r) {
    return {client::Value(enabled),
            client::Value(r.interface),
            client::Value(r.gateway),
            client::Value(r.subnet),
            texts(r.dns),
            client::Value(r.gateway6),
            texts(r.prefixes6),
            texts(r.dns6)};
}

// Whether a Hard Kill blackout holds pf, so the request was recorded for its lift rather than
// carried out (the reply is a plain success either way).
bool heldBackByBlackout(const Context& context) {
    auto status = context.call(protocol::Selector::readHardKillStatus, {});
    return status.replied() && (flagAt(status.values(), 0) || flagAt(status.values(), 1));
}

// "LAN isolation on: done" (a refusal goes to standard error as the helper worded it).
std::function<void(const client::List&)> readable(const Context& context, bool enabled) {
    return [&context, enabled](const client::List& values) {
        const char* what = enabled ? "LAN isolation on" : "LAN isolation off";
        if (!heldBackByBlackout(context)) {
            std::cout << what << ": done\n";
        } else if (enabled) {
            std::cout << what
                      << ": recorded — a Hard Kill blackout holds pf; the isolation "
                         "applies when the blackout is lifted\n";
        } else {
            std::cout << what
                      << ": recorded — a Hard Kill blackout holds pf; no isolation "
                         "comes back when the blackout is lifted\n";
        }
        if (auto message = textAt(values, 1)) std::cout << *message << "\n";
    };
}

const CommandRegistration lanIsolation(
    "lan-isolation",
    "cut this Mac off the other hosts of its LAN (on), or restore the stock pf ruleset (off)",
    [](Subcommand& command) -> Runner {
        command.requireSubcommand();
        auto request = std::make_shared<Request>();
        auto on = command.addSubcommand(
            "on",
            "isolate the LAN of one interface; the gateway, DHCP and the resolvers given "
            "stay reachable");
        on.addOption("--interface", request->interface, "the interface, e.g. en0").required();
        on.addOption("--gateway", request->gateway, "its IPv4 default gateway").required();
        on.addOption("--subnet", request->subnet, "its IPv4 subnet, A.B.C.D/N").required();
        on.addOption("--dns", request->dns, "an IPv4 resolver to keep reachable (repeatable)");
        on.addOption("--gateway6", request->gateway6, "its IPv6 gateway, e.g. fe80::1%en0");
        on.addOption("--prefix6", request->prefixes6,
                     "an on-link IPv6 prefix, ADDR/N (repeatable)");
        on.addOption("--dns6", request->dns6, "an IPv6 resolver to keep reachable (repeatable)");
        on.footer(
            "Example:\n  ulvexctl lan-isolation on --interface en0 --gateway 192.168.1.1 "
            "--subnet 192.168.1.0/24 --dns 192.168.1.2 --gateway6 fe80::1%en0 --prefix6 "
            "2001:db8:0:1::/64");
        command.addSubcommand("off", "put back the stock pf ruleset if the isolation is ULVEX's");
        command.footer(
            "Example:\n  ulvexctl lan-isolation on --interface en0 --gateway 192.168.1.1 "
            "--subnet 192.168.1.0/24 --dns 192.168.1.2\n  ulvexctl lan-isolation off");
        return [on, request](const Context& context) {
            const bool enabled = on.parsed();
            auto outcome = context.call(protocol::Selector::setLANIsolation,
                                        arguments(enabled, enabled ? *request : Request{}));
            return report(outcome, context, readable(context, enabled));
        };
    });

}  // namespace
}  // namespace ulvex::ctl
