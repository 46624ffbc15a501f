// ulvexctl hardkill status|enforcement|proof|residue: what pf really enforces, each in one line a
// person reads at a glance; with --json an object named after the reply's values.
#include <iostream>

#include "Command.h"
#include "HardKillStatusText.h"

namespace ulvex::ctl {
namespace {

// The anchor listing did not answer or failed: the other values say nothing.
bool stateUnknown(const std::optional<std::string>& error) {
    return error && error->starts_with("pfctl -a ") &&
           error->ends_with(" — ULVEX's blackout state is UNKNOWN, not clear");
}

int status(const Context& context) {
    auto reading = readHardKill(context);
    if (!reading.status.replied()) return report(reading.status, context);
    const bool unknown = reading.status.reply().text("error").has_value();
    if (context.json) std::cout << toJSONObjectText(hardKillFields(reading)) << "\n";
    if (unknown || standingButNotEnforced(reading))
        return fail(exitRefused, "Hard Kill: " + hardKillText(reading));
    if (!context.json) std::cout << "Hard Kill: " << hardKillText(reading) << "\n";
    return exitReply;
}

std::string enforcementText(const Reply& reply) {
    const bool marker = reply.flag("markerPresent");
    const auto count = reply.integer("stateCount").value_or(-1);
    auto error = reply.text("error");
    std::string text = "Hard Kill enforcement: ";
    if (stateUnknown(error)) return text + unknownText(*error) + "; " + markerText(marker);
    text += std::string(reply.flag("rulesLoaded") ? "blackout rules loaded"
                                                  : "no blackout rules loaded") +
            ", " + (reply.flag("pfEnabled") ? "pf enforcing" : "pf NOT enforcing") + ", " +
            (count < 0 ? std::string("connections tracked unknown")
                       : std::to_string(count) + " connection(s) tracked") +
            ", " + markerText(marker);
    if (error) text += " — " + *error;
    return text;
}

int enforcement(const Context& context) {
    return report(
        context.call(protocol::Selector::readHardKillEnforcement, {}), context,
        Presentation{[](const Reply& reply) { std::cout << enforcementText(reply) << "\n"; },
                     enforcementText,
                     [](ShownReply& shown, Fields&) {
                         // -1: not known.
                         if (shown.integer("stateCount").value_or(-1) < 0)
                             shown.set("stateCount", client::Value());
                     }});
}

int proof(const Context& context) {
    auto standing = context.call(protocol::Selector::readHardKillStatus, {});
    if (!standing.replied()) return report(standing, context);
    // Without a blackout the helper's listing holds no catch-all: nothing to prove.
    if (!standing.reply().flag("rulesLoaded") && !standing.reply().text("error")) {
        if (context.json)
            std::cout << toJSONObjectText(
                             namedValues(protocol::describe(protocol::Selector::readHardKillProof),
                                         {client::Value(false), client::Value(), client::Value()},
                                         {{"standing", client::Value(false)}}))
                      << "\n";
        else
            std::cout << "Hard Kill proof: nothing to prove — no blackout is standing\n";
        return exitReply;
    }
    auto proven = context.call(protocol::Selector::readHardKillProof, {});
    // Rules pf does not enforce: they stand, and traffic passes.
    if (proven.replied() && proofSaysNotEnforced(proven.reply())) {
        if (context.json)
            std::cout << toJSONObjectText(namedValues(*proven.method, proven.values(),
                                                      {{"standing", client::Value(true)}}))
                      << "\n";
        return fail(exitRefused, "Hard Kill proof: standing but NOT enforced — " +
                                     *proven.reply().text("reason"));
    }
    return report(proven, context,
                  Presentation{[](const Reply& reply) {
                                   if (reply.flag("proven")) {
                                       std::cout
                                           << "Hard Kill proof: proven — nothing passes traffic "
                                              "ahead of the blackout and pf has evaluated it\n";
                                   } else {
                                       std::cout << "Hard Kill proof: NOT proven — "
                                                 << reply.text("reason").value_or("no reason given")
                                                 << "\n";
                                   }
                               },
                               [](const Reply& reply) {
                                   return "Hard Kill proof: could not be read — " +
                                          reply.text("error").value_or("no reason given");
                               },
                               [&standing](ShownReply&, Fields& extra) {
                                   const auto stands = standingOf(standing);
                                   extra.emplace_back("standing", stands ? client::Value(*stands)
                                                                         : client::Value());
                               }});
}

// `hardkill is-standing`: the answer in the exit status alone, for a script's `if`.
constexpr int exitStanding = 0;
constexpr int exitNotStanding = 1;
constexpr int exitStandingUnknown = exitNotKnown;

int isStanding(const Context& context) {
    auto status = context.call(protocol::Selector::readHardKillStatus, {});
    if (!status.replied()) {
        // No words on standard output; the reason still goes to standard error.
        Context quiet = context;
        quiet.json = false;
        noReply(status, quiet);
        return exitStandingUnknown;
    }
    const auto stands = standingOf(status);
    if (!stands) return exitStandingUnknown;
    return *stands ? exitStanding : exitNotStanding;
}

std::string residueText(const Reply& reply) {
    const bool loaded = reply.flag("rulesLoaded");
    const bool marker = reply.flag("markerPresent");
    const bool held = reply.flag("referenceHeld");
    const std::string reference = held ? "a pf reference of ULVEX's held" : "no pf reference";
    if (auto error = reply.text("error"))
        return "Hard Kill residue: " + unknownText(*error) + "; " + markerText(marker) + ", " +
               reference;
    if (!loaded && !marker && !held)
        return "Hard Kill residue: none — no blackout rules, no reboot marker, no pf reference";
    return "Hard Kill residue: " +
           std::string(loaded ? "blackout rules loaded" : "no blackout rules") + ", " +
           markerText(marker) + ", " + reference;
}

int residue(const Context& context) {
    return report(context.call(protocol::Selector::readHardKillResidueWithToken, {}), context,
                  Presentation{[](const Reply& reply) { std::cout << residueText(reply) << "\n"; },
                               residueText, nullptr});
}

Setup query(int (*run)(const Context&), const char* example) {
    return [run, example](Subcommand& app) -> Runner {
        app.footer(std::string("Example:\n  ulvexctl ") + example);
        return run;
    };
}

const CommandRegistration statusCommand(
    "hardkill status", "whether a blackout stands, whether it is proven, and who owns it",
    query(status, "hardkill status"));
const CommandRegistration enforcementCommand(
    "hardkill enforcement",
    "blackout rules, whether pf enforces them, the connections pf tracks, the reboot marker",
    query(enforcement, "--json hardkill enforcement"));
const CommandRegistration proofCommand("hardkill proof",
                                       "whether the cut is proven complete, and why not",
                                       query(proof, "hardkill proof"));
const CommandRegistration isStandingCommand(
    "hardkill is-standing", "exit 0 when a blackout stands, 1 when none does, 4 when not known",
    [](Subcommand& app) -> Runner {
        app.footer(
            "Prints nothing: the exit status is the answer (0 standing, 1 not standing, 4 not "
            "known).\nExample:\n  if ulvexctl hardkill is-standing; then echo cut off; fi");
        return isStanding;
    });
const CommandRegistration residueCommand(
    "hardkill residue", "what is left of a blackout: rules, reboot marker, pf reference",
    query(residue, "hardkill residue"));

}  // namespace
}  // namespace ulvex::ctl
