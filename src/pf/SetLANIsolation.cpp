// setLANIsolation(enabled:…:reply:): the client's LAN isolation request, engage or disengage,
// with its whole body under the pf lock; a request Hard Kill holds back is kept for the lift.
#include "pf/LANIsolation.h"

#include "pf/HardKillRecords.h"
#include "pf/ListingText.h"
#include "pf/MainRulesetRecord.h"
#include "pf/PFCommands.h"
#include "pf/PFLock.h"
#include "pf/PFRuleBuilder.h"
#include "pf/RulesetAnalysis.h"
#include "pf/TokenStore.h"
#include "service/HelperService.h"
#include "service/ReplyOutcome.h"

namespace ulvex {
namespace pf {
namespace {

using Pending = PendingLANIsolationRequest;
using service::BoolOutcome;
using service::LogLine;
namespace outcome = service::outcome;

std::int64_t count(const std::vector<std::string>& list) {
    return static_cast<std::int64_t>(list.size());
}

BoolOutcome engageLANIsolation(const LANIsolationParams& params) {
    if (auto valid = PFRuleBuilder::validate(params); !valid) {
        std::string message = "LAN isolation: invalid params — " + valid.error().description();
        return outcome::failed(LogLine::error("%{public}s", message), message);
    }
    if (hardKillEngaged()) {
        // Kept only once it is on disk: a request a restart would forget is refused instead.
        if (auto done = holdBackLANIsolationRequest({Pending::Case::engage, params}); !done) {
            return outcome::failed(
                LogLine::error("LAN isolation request for %{public}s could NOT be recorded — it "
                               "will not apply when Hard Kill lifts: %{public}s",
                               params.interface, done.error().message),
                "LAN isolation was NOT recorded: " + done.error().message +
                    ". Hard Kill owns pf, so nothing was changed; ask again.");
        }
        return outcome::succeeded({LogLine::notice(
            "LAN isolation request recorded for %{public}s — Hard Kill owns pf; it will apply "
            "when Hard Kill lifts",
            params.interface)});
    }
    // The isolation's pass rules are evaluated ahead of the anchor: over a blackout that still
    // stands (a rollback that could not empty the anchor, a failed re-apply at start) they would
    // let the gateway, DHCP and DNS out of a machine that is meant to be cut off.
    if (auto rules = blackoutRuleState(); rules != HardKillState::Rules::absent) {
        const std::string why = rules == HardKillState::Rules::loaded
                                    ? "a Hard Kill blackout ruleset is still loaded"
                                    : "pf cannot say whether a Hard Kill blackout ruleset is "
                                      "still loaded";
        return outcome::failed(
            LogLine::error("LAN isolation engage REFUSED — %{public}s", why),
            "LAN isolation was NOT engaged: " + why +
                ", and the isolation's pass rules would be evaluated before it. Turn Hard Kill "
                "off (ulvexctl hardkill off) or run hardkill-deactivate.sh as root, then try "
                "again.");
    }
    // Carried out now: a request held back earlier is superseded. One whose own load fails is
    // not kept for a later lift; the one held back before it stays.
    const auto heldBack = pendingLANIsolationRequest();
    auto notes = forgetLANIsolationRequest();
    if (auto done =
            pfctlLoadEnableAndFlush(PFRuleBuilder::renderFullRuleset(params), params, notes);
        !done) {
        // The reply says it too: a later lift no longer carries that request out.
        std::string message = done.error().message;
        if (heldBack.kind != Pending::Case::none) {
            if (auto kept = holdBackLANIsolationRequest(heldBack); !kept) {
                notes.push_back(
                    LogLine::error("LAN isolation: the request held back earlier is lost: "
                                   "%{public}s",
                                   kept.error().message));
                message += " — rollback incomplete: the request held back earlier is lost: " +
                           kept.error().message;
            }
        }
        return withNotes(std::move(notes),
                         outcome::failed(LogLine::error("LAN isolation engage failed: %{public}s",
                                                        done.error().message),
                                         std::move(message)));
    }
    return withNotes(
        std::move(notes),
        outcome::succeeded({LogLine::notice(
            "LAN isolation ENGAGED on %{public}s — v4 subnet %{public}s blocked (gateway "
            "%{public}s ok), v6 prefixes=%ld dnsPasses v4=%ld v6=%ld",
            params.interface, params.subnetV4, params.gatewayV4, count(params.subnetsV6),
            count(params.dnsV4), count(params.dnsV6))}));
}

BoolOutcome failedDisengage(const std::string& why) {
    return outcome::failed(
        LogLine::error("LAN isolation disengage failed: %{public}s", why),
        "LAN isolation was NOT turned off: " + why + ". Nothing was changed; try again.");
}

BoolOutcome disengageLANIsolation() {
    auto marker = hardKillFlagExists();
    if (!marker) return failedDisengage(marker.error().message);
    auto tokens = allHeldTokens();
    if (!tokens) return failedDisengage(tokens.error().message);
    // The record stays for the lift, which carries the disengage out.
    if (*marker || blackoutRuleState() != HardKillState::Rules::absent || !tokens->empty()) {
        if (auto done = holdBackLANIsolationRequest({Pending::Case::disengage, {}}); !done)
            return failedDisengage(done.error().message);
        return outcome::succeeded(
            {LogLine::notice("LAN isolation disengage recorded — a Hard Kill residue is still "
                             "present, nothing restored yet")});
    }
    auto notes = forgetLANIsolationRequest();
    auto read = readMainRulesetRecord();
    if (!read) return withNotes(std::move(notes), failedDisengage(read.error().message));
    const auto& record = *read;
    if (!record) {
        return withNotes(std::move(notes),
                         outcome::succeeded({LogLine::notice(
                             "LAN isolation disengage: no ULVEX ruleset is loaded — pf left "
                             "untouched")}));
    }
    auto listing = runPfctl({"-sr"});
    if (listing.code != 0 || !HardKillProof::ownRulesetShape(record->shape)) {
        return withNotes(std::move(notes),
                         outcome::succeeded({LogLine::error(
                             "LAN isolation disengage: the loaded pf ruleset could not be shown "
                             "to be ULVEX's (pfctl -sr answered %{public}d) — pf left untouched",
                             listing.code)}));
    }
    if (HardKillProof::normalisedDump(record->dump) != HardKillProof::normalisedDump(listing.out)) {
        append(notes, clearMainRulesetRecord());
        return withNotes(std::move(notes),
                         outcome::succeeded({LogLine::notice(
                             "LAN isolation disengage: something else has replaced ULVEX's "
                             "isolation ruleset since it was loaded — pf left untouched, record "
                             "dropped")}));
    }
    if (auto done = pfctlLoad(std::nullopt); !done) {
        return withNotes(std::move(notes),
                         outcome::failed(LogLine::error("LAN isolation disengage failed: "
                                                        "%{public}s",
                                                        done.error().message),
                                         done.error().message));
    }
    append(notes, clearMainRulesetRecord());
    return withNotes(std::move(notes),
                     outcome::succeeded({LogLine::notice(
                         "LAN isolation DISENGAGED — stock main ruleset restored")}));
}

}  // namespace
}  // namespace pf

namespace {

// setLANIsolation's body, run with the pf lock held: the outcome to report.
service::BoolOutcome lanIsolationLocked(bool enabled, std::string interface, std::string gatewayV4,
                                        std::string subnetV4, std::vector<std::string> dnsV4,
                                        std::string gatewayV6, std::vector<std::string> subnetsV6,
                                        std::vector<std::string> dnsV6) {
    if (!enabled) return pf::disengageLANIsolation();
    std::optional<std::string> v6Gateway;
    if (auto trimmed = pf::trimmedBlanks(gatewayV6); !trimmed.empty()) {
        v6Gateway = std::string(trimmed);
    }
    return pf::engageLANIsolation({std::move(interface), std::move(gatewayV4), std::move(subnetV4),
                                   std::move(dnsV4), std::move(v6Gateway), std::move(subnetsV6),
                                   std::move(dnsV6)});
}

}  // namespace

void HelperService::setLANIsolation(bool enabled, std::string interface, std::string gatewayV4,
                                    std::string subnetV4, std::vector<std::string> dnsV4,
                                    std::string gatewayV6, std::vector<std::string> subnetsV6,
                                    std::vector<std::string> dnsV6, BoolReply reply) {
    auto done = pf::withPFLock([&] {
        return lanIsolationLocked(enabled, std::move(interface), std::move(gatewayV4),
                                  std::move(subnetV4), std::move(dnsV4), std::move(gatewayV6),
                                  std::move(subnetsV6), std::move(dnsV6));
    });
    auto outcome = done ? std::move(*done)
                        : service::BoolOutcome({done.error().line()}, false,
                                               "pf is busy — another operation has not finished");
    outcome.report(log, reply);
}

}  // namespace ulvex
