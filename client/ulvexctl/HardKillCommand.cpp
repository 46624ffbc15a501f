// ulvexctl hardkill on|off: cut this Mac off every network, or lift the blackout.
#include <iostream>

#include "AccountName.h"
#include "Command.h"
#include "HardKillStatusText.h"
#include "SlowCall.h"

namespace ulvex::ctl {
namespace {

const CommandGroupRegistration hardkill(
    "hardkill", "the Hard Kill: a blackout of every network, proven before it is reported",
    "  ulvexctl hardkill on\n  ulvexctl hardkill status\n  ulvexctl hardkill off\n"
    "  if ulvexctl hardkill is-standing; then echo cut off; fi");

// The helper answers only once the cut (or its absence) is proven; that takes a few seconds.
Called request(const Context& context, bool engaged) {
    return callSayingWhenSlow(
        context, protocol::Selector::setHardKill, {client::Value(engaged)},
        engaged ? "still waiting — the helper proves the cut with outbound probes before it "
                  "answers"
                : "still waiting — the helper proves the blackout gone before it answers");
}

// Whether blackout rules are loaded, as every account may ask; absent when that is not known.
std::optional<bool> standing(const Context& context) {
    return standingOf(context.call(protocol::Selector::readHardKillStatus, {}));
}

// The account that engaged the standing blackout, as the helper recorded it.
std::optional<std::int64_t> ownerOf(const Context& context) {
    auto lan = context.call(protocol::Selector::readLANIsolationStatus, {});
    return lan.reply().integer("hardKillOwner");
}

client::Value asValue(std::optional<bool> flag) {
    return flag ? client::Value(*flag) : client::Value();
}

client::Value ownerValue(std::optional<std::int64_t> owner) {
    return owner ? client::Value(*owner) : client::Value();
}

client::Value ownerNameValue(std::optional<std::int64_t> owner) {
    if (!owner) return client::Value();
    auto name = accountName(*owner);
    return name.empty() ? client::Value() : client::Value(name);
}

// "uid 501's (alice)".
std::string whose(std::int64_t uid) {
    std::string text = accountText(uid);
    return text.insert(text.find(" ("), "'s");
}

constexpr const char* waysOut = "only that account, an uninstall or the rescue script can lift it";

// The helper answers an engage over a standing blackout as engaged and keeps its owner: the
// state before tells an engage from a blackout that stood already.
int engage(const Context& context) {
    const auto before = standing(context);
    auto called = request(context, true);
    if (!called.replied() || failed(*called.method, called.values()))
        return report(called, context);
    const bool stoodAlready = before.value_or(false);
    const auto owner = stoodAlready ? ownerOf(context) : std::nullopt;
    if (context.json) {
        std::cout << toJSONObjectText(namedValues(*called.method, called.values(),
                                                  {{"alreadyStanding", asValue(before)},
                                                   {"hardKillOwner", ownerValue(owner)},
                                                   {"hardKillOwnerName", ownerNameValue(owner)}}))
                  << "\n";
        return exitReply;
    }
    if (!stoodAlready)
        std::cout << "Hard Kill on: engaged — this Mac is cut off from every network\n";
    else if (owner && *owner != thisAccount())
        std::cout << "Hard Kill on: already standing — " << whose(*owner) << "; " << waysOut
                  << "\n";
    else if (owner)
        std::cout << "Hard Kill on: already standing — engaged by this account ("
                  << accountText(*owner) << "); ulvexctl hardkill off lifts it\n";
    else
        std::cout << "Hard Kill on: already standing — no owner recorded; any account may lift "
                     "it with ulvexctl hardkill off\n";
    return exitReply;
}

// The helper answers a lift of another account's blackout as done and leaves it standing, and
// answers the same when nothing stood: the state before and after tells which.
int lift(const Context& context) {
    const auto before = standing(context);
    auto called = request(context, false);
    if (!called.replied() || failed(*called.method, called.values()))
        return report(called, context);
    const auto after = standing(context);
    const auto owner = after.value_or(true) ? ownerOf(context) : std::nullopt;
    const bool stillStands = after.value_or(false);
    if (context.json) {
        std::cout << toJSONObjectText(namedValues(*called.method, called.values(),
                                                  {{"standingBefore", asValue(before)},
                                                   {"standingAfter", asValue(after)},
                                                   {"hardKillOwner", ownerValue(owner)},
                                                   {"hardKillOwnerName", ownerNameValue(owner)}}))
                  << "\n";
    }
    if (stillStands) {
        std::string of = owner ? "of " + accountText(*owner) : "of another account";
        return fail(exitRefused, "Hard Kill off: the blackout " + of +
                                     " still stands and was not touched — " + waysOut);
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
