// ulvexctl hardkill on|off: cut this Mac off every network, or lift the blackout.
#include <iostream>

#include "Command.h"
#include "SlowCall.h"

namespace ulvex::ctl {
namespace {

const CommandGroupRegistration hardkill(
    "hardkill", "the Hard Kill: a blackout of every network, proven before it is reported");

// The helper answers only once the cut (or its absence) is proven; that takes a few seconds.
Called request(const Context& context, bool engaged) {
    return callSayingWhenSlow(
        context, protocol::Selector::setHardKill, {client::Value(engaged)},
        engaged ? "still waiting — the helper proves the cut with outbound probes before it "
                  "answers"
                : "still waiting — the helper proves the blackout gone before it answers");
}

int engage(const Context& context) {
    return report(request(context, true), context, [](const client::List&) {
        std::cout << "Hard Kill on: engaged — this Mac is cut off from every network\n";
    });
}

// Whether blackout rules are loaded, as every account may ask; absent when that is not known.
std::optional<bool> standing(const Context& context) {
    auto status = context.call(protocol::Selector::readHardKillStatus, {});
    if (!status.replied() || textAt(status.values(), 2)) return std::nullopt;
    return flagAt(status.values(), 0);
}

// The helper answers a lift of another account's blackout as done and leaves it standing, and
// answers the same when nothing stood: the state before and after tells which.
int lift(const Context& context) {
    const auto before = standing(context);
    auto called = request(context, false);
    if (!called.replied() || failed(*called.method, called.values()))
        return report(called, context);
    const auto after = standing(context);
    std::optional<std::int64_t> owner;
    if (after.value_or(true)) {
        auto lan = context.call(protocol::Selector::readLANIsolationStatus, {});
        owner = integerAt(lan.values(), 5);
    }
    const bool stillStands = after.value_or(false);
    if (context.json) {
        auto asValue = [](std::optional<bool> flag) {
            return flag ? client::Value(*flag) : client::Value();
        };
        std::cout << toJSONObjectText(namedValues(
                         *called.method, called.values(),
                         {{"standingBefore", asValue(before)},
                          {"standingAfter", asValue(after)},
                          {"hardKillOwner", owner ? client::Value(*owner) : client::Value()}}))
                  << "\n";
    }
    if (stillStands) {
        std::string whose = owner ? "of uid " + std::to_string(*owner) : "of another account";
        return fail(exitRefused, "Hard Kill off: the blackout " + whose +
                                     " still stands and was not touched — only the account "
                                     "that engaged it can lift it");
    }
    if (!context.json) {
        if (!after)
            std::cout << "Hard Kill off: done — whether a blackout still stands could not be "
                         "read (see ulvexctl hardkill status)\n";
        else if (before.value_or(true))
            std::cout << "Hard Kill off: lifted — the blackout is gone, proven\n";
        else
            std::cout << "Hard Kill off: nothing to lift — no blackout was standing\n";
    }
    return exitReply;
}

const CommandRegistration on("hardkill on",
                             "cut this Mac off every network, proven before it "
                             "is reported",
                             [](Subcommand& app) -> Runner {
                                 app.footer("Example:\n  ulvexctl hardkill on");
                                 return engage;
                             });
const CommandRegistration off(
    "hardkill off", "lift the blackout you engaged, proven gone before it is reported",
    [](Subcommand& app) -> Runner {
        app.footer(
            "Exits 1 when a blackout of another account still stands (it is not touched).\n"
            "Example:\n  ulvexctl hardkill off");
        return lift;
    });

}  // namespace
}  // namespace ulvex::ctl
