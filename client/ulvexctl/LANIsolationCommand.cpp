// ulvexctl lan-isolation on|off|status: cut this Mac off the other hosts of its local network
// (the gateway, DHCP and the listed resolvers stay reachable), put the stock pf ruleset back, or
// show which holds.
#include <functional>
#include <iostream>
#include <memory>

#include "AccountName.h"
#include "Command.h"
#include "LANIsolationText.h"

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
    return status.replied() &&
           (status.reply().flag("rulesLoaded") || status.reply().flag("markerPresent"));
}

// Whether an isolation of ULVEX's is on or suspended, as read before a request; absent when
// that is not known.
std::optional<bool> isolationInPlace(const Context& context) {
    auto lan = context.call(protocol::Selector::readLANIsolationStatus, {});
    if (lanIsolationUnknown(lan)) return std::nullopt;
    return lan.reply().flag("isolated") || lan.reply().flag("suspended");
}

// "LAN isolation on: done" (a refusal goes to standard error as the helper worded it).
std::function<void(const Reply&)> readable(const Context& context, bool enabled,
                                           std::optional<bool> before) {
    return [&context, enabled, before](const Reply& reply) {
        const char* what = enabled ? "LAN isolation on" : "LAN isolation off";
        if (heldBackByBlackout(context)) {
            std::cout << what
                      << (enabled ? ": recorded — a Hard Kill blackout holds pf; the isolation "
                                    "applies when the blackout is lifted\n"
                                  : ": recorded — a Hard Kill blackout holds pf; no isolation "
                                    "comes back when the blackout is lifted\n");
        } else if (enabled) {
            std::cout << what << ": done\n";
        } else if (!before) {
            std::cout << what << ": done — the stock pf ruleset is in place\n";
        } else if (*before) {
            std::cout << what << ": done — the isolation is lifted, the stock pf ruleset is back\n";
        } else {
            std::cout << what << ": nothing to lift — no isolation of ULVEX's was on\n";
        }
        if (auto message = reply.text("message")) std::cout << *message << "\n";
    };
}

const CommandGroupRegistration lanIsolation(
    "lan-isolation",
    "cut this Mac off the other hosts of its LAN (on), restore the stock pf ruleset (off), or "
    "show which holds (status)",
    "  ulvexctl lan-isolation on --interface en0 --gateway 192.168.1.1 --subnet 192.168.1.0/24 "
    "--dns 192.168.1.2\n  ulvexctl lan-isolation status\n  ulvexctl lan-isolation off");

const CommandRegistration on(
    "lan-isolation on",
    "isolate the LAN of one interface; the gateway, DHCP and the resolvers given stay reachable",
    [](Subcommand& on) -> Runner {
        auto request = std::make_shared<Request>();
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
        return [request](const Context& context) {
            auto outcome =
                context.call(protocol::Selector::setLANIsolation, arguments(true, *request));
            return report(outcome, context, readable(context, true, std::nullopt));
        };
    });

const CommandRegistration off("lan-isolation off",
                              "put back the stock pf ruleset if the isolation is ULVEX's",
                              [](Subcommand& off) -> Runner {
                                  off.footer("Example:\n  ulvexctl lan-isolation off");
                                  return [](const Context& context) {
                                      const auto before = isolationInPlace(context);
                                      auto outcome =
                                          context.call(protocol::Selector::setLANIsolation,
                                                       arguments(false, Request{}));
                                      return report(outcome, context,
                                                    readable(context, false, before));
                                  };
                              });

const CommandRegistration status(
    "lan-isolation status", "whether an isolation of ULVEX's is on, and on which interface",
    [](Subcommand& status) -> Runner {
        status.footer(
            "Exits 1 when the state could not be read.\n"
            "Example:\n  ulvexctl lan-isolation status\n  ulvexctl --json lan-isolation status");
        return [](const Context& context) {
            auto lan = context.call(protocol::Selector::readLANIsolationStatus, {});
            return report(
                lan, context,
                Presentation{
                    [&lan](const Reply&) {
                        std::cout << "LAN isolation: " << lanIsolationText(lan) << "\n";
                    },
                    [&lan](const Reply&) { return "LAN isolation: " + lanIsolationText(lan); },
                    [](ShownReply& shown, Fields& extra) {
                        // The owner by name too, as everywhere.
                        auto uid = shown.integer("hardKillOwner");
                        auto name = uid ? accountName(*uid) : std::string();
                        extra.emplace_back("hardKillOwnerName",
                                           name.empty() ? client::Value() : client::Value(name));
                    }});
        };
    });

}  // namespace
}  // namespace ulvex::ctl
