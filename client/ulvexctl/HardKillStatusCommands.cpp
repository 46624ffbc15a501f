// ulvexctl hardkill status|enforcement|proof|residue: what pf really enforces, each in one line a
// person reads at a glance (the reply array with --json).
#include <iostream>

#include "Command.h"
#include "pf/HardKillRecords.h"
#include "pf/StatePaths.h"
#include "platform/fs.h"

namespace ulvex::ctl {
namespace {

std::int64_t integerAt(const client::List& values, std::size_t index) {
    const std::int64_t* n = index < values.size() ? values[index].get<std::int64_t>() : nullptr;
    return n != nullptr ? *n : -1;
}

std::string markerText(bool marker) {
    return marker ? "reboot marker present" : "no reboot marker";
}

// The owner record is the helper's, readable by root only: the tool reads it where it can.
std::string ownerText() {
    if (auto owner = pf::readHardKillOwner()) return "owner uid " + std::to_string(*owner);
    if (platform::fs::exists(pf::hardKillOwnerFile)) return "owner not readable by this account";
    return "no owner recorded (any account may lift it)";
}

// One line: does a blackout stand, is it proven, who owns it.
int status(const Context& context) {
    auto outcome = context.call(protocol::Selector::readHardKillStatus, {});
    return report(outcome, context, [&](const client::List& values) {
        const bool loaded = flagAt(values, 0);
        const bool marker = flagAt(values, 1);
        if (auto error = textAt(values, 2)) {
            std::cout << "Hard Kill: UNKNOWN — " << *error << "; " << markerText(marker) << "\n";
            return;
        }
        if (!loaded) {
            std::cout << "Hard Kill: off — no blackout rules loaded, "
                      << (marker ? "but the reboot marker is present (the next start re-applies "
                                   "the blackout)"
                                 : "no reboot marker")
                      << "\n";
            return;
        }
        std::string proven = "proof unavailable";
        auto proof = context.call(protocol::Selector::readHardKillProof, {});
        if (proof && proof->replied()) {
            if (flagAt(proof->values, 0)) {
                proven = "proven";
            } else if (auto reason = textAt(proof->values, 1)) {
                proven = "NOT proven (" + *reason + ")";
            } else {
                proven =
                    "NOT proven (" + textAt(proof->values, 2).value_or("no reason given") + ")";
            }
        }
        std::cout << "Hard Kill: STANDING, " << proven << " — " << ownerText() << ", "
                  << markerText(marker) << "\n";
    });
}

int enforcement(const Context& context) {
    auto outcome = context.call(protocol::Selector::readHardKillEnforcement, {});
    return report(outcome, context, [](const client::List& values) {
        const bool marker = flagAt(values, 2);
        const std::int64_t count = integerAt(values, 3);
        auto error = textAt(values, 4);
        std::cout << "Hard Kill enforcement: ";
        // The anchor listing did not answer: the other values say nothing.
        if (error && error->starts_with("pfctl -a " + pf::blackoutAnchor + " ")) {
            std::cout << "UNKNOWN — " << *error << "; " << markerText(marker) << "\n";
            return;
        }
        std::cout << (flagAt(values, 0) ? "blackout rules loaded" : "no blackout rules loaded")
                  << ", " << (flagAt(values, 1) ? "pf enforcing" : "pf NOT enforcing") << ", "
                  << (count < 0 ? std::string("connections tracked unknown")
                                : std::to_string(count) + " connection(s) tracked")
                  << ", " << markerText(marker);
        if (error) std::cout << " — " << *error;
        std::cout << "\n";
    });
}

int proof(const Context& context) {
    auto outcome = context.call(protocol::Selector::readHardKillProof, {});
    return report(outcome, context, [](const client::List& values) {
        if (flagAt(values, 0)) {
            std::cout << "Hard Kill proof: proven — nothing passes traffic ahead of the blackout "
                         "and pf has evaluated it\n";
        } else if (auto reason = textAt(values, 1)) {
            std::cout << "Hard Kill proof: NOT proven — " << *reason << "\n";
        } else {
            std::cout << "Hard Kill proof: could not be read — "
                      << textAt(values, 2).value_or("no reason given") << "\n";
        }
    });
}

int residue(const Context& context) {
    auto outcome = context.call(protocol::Selector::readHardKillResidueWithToken, {});
    return report(outcome, context, [](const client::List& values) {
        const bool loaded = flagAt(values, 0);
        const bool marker = flagAt(values, 1);
        const bool held = flagAt(values, 2);
        const std::string reference = held ? "a pf reference of ULVEX's held" : "no pf reference";
        std::cout << "Hard Kill residue: ";
        if (auto error = textAt(values, 3)) {
            std::cout << "UNKNOWN — " << *error << "; " << markerText(marker) << ", " << reference
                      << "\n";
        } else if (!loaded && !marker && !held) {
            std::cout << "none — no blackout rules, no reboot marker, no pf reference\n";
        } else {
            std::cout << (loaded ? "blackout rules loaded" : "no blackout rules") << ", "
                      << markerText(marker) << ", " << reference << "\n";
        }
    });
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
const CommandRegistration residueCommand(
    "hardkill residue", "what is left of a blackout: rules, reboot marker, pf reference",
    query(residue, "hardkill residue"));

}  // namespace
}  // namespace ulvex::ctl
