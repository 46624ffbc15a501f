// The four read-only Hard Kill queries: what pf and the records say is in force, never what this
// process believes (hardKillEngaged). They take no pf lock, so they may see an engage or a lift
// half done. Queries that arrive together share one reading of the blackout anchor, begun after
// the last of them arrived, so none is answered from a reading older than its own call.
#include "pf/BlackoutVerification.h"
#include "pf/HardKillProof.h"
#include "pf/HardKillRecords.h"
#include "pf/HardKillState.h"
#include "pf/PFCommands.h"
#include "pf/RulesetAnalysis.h"
#include "pf/StatePaths.h"
#include "pf/TokenStore.h"
#include "service/HelperService.h"
#include "service/ReplyOutcome.h"
#include "service/SingleFlight.h"

namespace ulvex {
namespace {

using pf::HardKillState::Rules;

// What pfctl did (it did not answer, or failed with these words), then what that leaves.
std::string unknownStateMessage(const pf::BlackoutRuleReading& reading) {
    return reading.failure + " — ULVEX's blackout state is UNKNOWN, not clear";
}

// Under load most calls are these queries; each running its own pfctl would queue them all for
// the processor.
pf::BlackoutRuleReading sharedBlackoutRuleState() {
    // Leaked on purpose: a query may still be waiting while static destructors run.
    static auto* reading =
        new service::SingleFlight<pf::BlackoutRuleReading>(pf::readBlackoutRules);
    return reading->get();
}

std::optional<std::string> unknownUnlessRead(const pf::BlackoutRuleReading& reading) {
    if (reading.rules == Rules::unknown) return unknownStateMessage(reading);
    return std::nullopt;
}

// A record that cannot be read is said in the reply's message, never shown as "not there".
bool orSay(const Expected<bool>& read, std::optional<std::string>& message) {
    if (read) return *read;
    if (!message) message = read.error().message;
    return false;
}

}  // namespace

void HelperService::readHardKillStatus(HardKillStatusReply reply) {
    const auto reading = sharedBlackoutRuleState();
    auto message = unknownUnlessRead(reading);
    const bool marker = orSay(pf::hardKillFlagExists(), message);
    reply(reading.rules == Rules::loaded, marker, message);
}

namespace {

using Text = std::optional<std::string>;
using EnforcementOutcome = service::Outcome<bool, bool, bool, std::int64_t, Text>;
using ProofOutcome = service::Outcome<bool, Text, Text>;

EnforcementOutcome hardKillEnforcement() {
    const auto reading = sharedBlackoutRuleState();
    const auto rules = reading.rules;
    std::optional<std::string> unread;
    const bool marker = orSay(pf::hardKillFlagExists(), unread);
    if (rules == Rules::unknown)
        return EnforcementOutcome(false, false, marker, -1, unknownStateMessage(reading));
    auto info = pf::runPfctl({"-s", "info"});
    auto enabled = info.code == 0 ? pf::HardKillState::pfStatusIsEnabled(info.out) : std::nullopt;
    if (!enabled) {
        return EnforcementOutcome(rules == Rules::loaded, false, marker, -1,
                                  "pfctl -s info did not report a status");
    }
    const std::int64_t count = pf::pfStateCount().value_or(-1);
    std::vector<service::LogLine> lines;
    if (rules == Rules::loaded && *enabled && count > 0) {
        // Connections pf still tracks while the blackout stands.
        lines.push_back(service::LogLine::notice(
            "Hard Kill status: %{public}ld state table entries under a blackout ruleset", count));
    }
    return EnforcementOutcome(std::move(lines), rules == Rules::loaded, *enabled, marker, count,
                              unread);
}

ProofOutcome hardKillProof() {
    auto main = pf::runPfctl({"-sr"});
    if (auto reason =
            pf::HardKillProof::bypassReason(main.code == 0, main.out, pf::siblingAnchorPasses()))
        return ProofOutcome(false, std::move(*reason), std::nullopt);
    // Rules pf does not enforce block nothing, however often they were evaluated before.
    if (auto enforcing = pf::pfIsEnforcing(); !enforcing)
        return ProofOutcome(false, enforcing.error().message, std::nullopt);
    // Not checked first: without the blackout loaded, the verbose listing holds no catch-all.
    auto evaluated = pf::catchAllWasEvaluated();
    if (!evaluated)
        return ProofOutcome(false, std::nullopt,
                            "could not read whether pf evaluates the blackout rules");
    if (!*evaluated) {
        return ProofOutcome(
            false,
            "pf has not yet evaluated ULVEX's blackout rules — no traffic has been offered to "
            "them since they were loaded, so the cut is not confirmed effective",
            std::nullopt);
    }
    return ProofOutcome(true, std::nullopt, std::nullopt);
}

}  // namespace

void HelperService::readHardKillEnforcement(HardKillEnforcementReply reply) {
    hardKillEnforcement().report(log, reply);
}

void HelperService::readHardKillProof(HardKillProofReply reply) {
    hardKillProof().report(log, reply);
}

void HelperService::readHardKillResidueWithToken(HardKillResidueReply reply) {
    std::optional<std::string> message;
    const bool marker = orSay(pf::hardKillFlagExists(), message);
    auto tokens = pf::allHeldTokens();
    if (!tokens && !message) message = tokens.error().message;
    const bool held = tokens && !tokens->empty();
    const auto reading = sharedBlackoutRuleState();
    if (!message) message = unknownUnlessRead(reading);
    reply(reading.rules == Rules::loaded, marker, held, message);
}

}  // namespace ulvex
