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
using service::LogLine;
using service::ReplyOutcome;

std::int64_t count(const std::vector<std::string>& list) {
    return static_cast<std::int64_t>(list.size());
}

ReplyOutcome engageLANIsolation(const platform::log::Logger& log,
                                const LANIsolationParams& params) {
    if (auto valid = PFRuleBuilder::validate(params); !valid) {
        std::string message = "LAN isolation: invalid params — " + valid.error().description();
        return ReplyOutcome::failed(LogLine::error("%{public}s", message), message);
    }
    if (hardKillEngaged()) {
        // Kept only once it is on disk: a request a restart would forget is refused instead.
        if (auto done = holdBackLANIsolationRequest({Pending::Case::engage, params}); !done) {
            return ReplyOutcome::failed(
                LogLine::error("LAN isolation request for %{public}s could NOT be recorded — it "
                               "will not apply when Hard Kill lifts: %{public}s",
                               params.interface, done.error().message),
                "LAN isolation was NOT recorded: " + done.error().message +
                    ". Hard Kill owns pf, so nothing was changed; ask again.");
        }
        return ReplyOutcome::succeeded(LogLine::notice(
            "LAN isolation request recorded for %{public}s — Hard Kill owns pf; it will apply "
            "when Hard Kill lifts",
            params.interface));
    }
    // The isolation's pass rules are evaluated ahead of the anchor: over a blackout that still
    // stands (a rollback that could not empty the anchor, a failed re-apply at start) they would
    // let the gateway, DHCP and DNS out of a machine that is meant to be cut off.
    if (auto rules = blackoutRuleState(); rules != HardKillState::Rules::absent) {
        const std::string why = rules == HardKillState::Rules::loaded
                                    ? "a Hard Kill blackout ruleset is still loaded"
                                    : "pf cannot say whether a Hard Kill blackout ruleset is "
                                      "still loaded";
        return ReplyOutcome::failed(
            LogLine::error("LAN isolation engage REFUSED — %{public}s", why),
            "LAN isolation was NOT engaged: " + why +
                ", and the isolation's pass rules would be evaluated before it. Turn Hard Kill "
                "off (ulvexctl hardkill off) or run hardkill-deactivate.sh as root, then try "
                "again.");
    }
    // Carried out now: a request held back earlier is superseded. One whose own load fails is
    // not kept for a later lift; the one held back before it stays.
    const auto heldBack = pendingLANIsolationRequest();
    forgetLANIsolationRequest();
    if (auto done = pfctlLoadEnableAndFlush(PFRuleBuilder::renderFullRuleset(params), params);
        !done) {
        if (heldBack.kind != Pending::Case::none) {
            if (auto kept = holdBackLANIsolationRequest(heldBack); !kept)
                log.error("LAN isolation: the request held back earlier is lost: %{public}s",
                          kept.error().message);
        }
        return ReplyOutcome::failed(
            LogLine::error("LAN isolation engage failed: %{public}s", done.error().message),
            done.error().message);
    }
    return ReplyOutcome::succeeded(LogLine::notice(
        "LAN isolation ENGAGED on %{public}s — v4 subnet %{public}s blocked (gateway %{public}s "
        "ok), v6 prefixes=%ld dnsPasses v4=%ld v6=%ld",
        params.interface, params.subnetV4, params.gatewayV4, count(params.subnetsV6),
        count(params.dnsV4), count(params.dnsV6)));
}

ReplyOutcome failedDisengage(const std::string& why) {
    return ReplyOutcome::failed(
        LogLine::error("LAN isolation disengage failed: %{public}s", why),
        "LAN isolation was NOT turned off: " + why + ". Nothing was changed; try again.");
}

ReplyOutcome disengageLANIsolation() {
    auto marker = hardKillFlagExists();
    if (!marker) return failedDisengage(marker.error().message);
    auto tokens = allHeldTokens();
    if (!tokens) return failedDisengage(tokens.error().message);
    // The record stays for the lift, which carries the disengage out.
    if (*marker || blackoutRuleState() != HardKillState::Rules::absent || !tokens->empty()) {
        if (auto done = holdBackLANIsolationRequest({Pending::Case::disengage, {}}); !done)
            return failedDisengage(done.error().message);
        return ReplyOutcome::succeeded(
            LogLine::notice("LAN isolation disengage recorded — a Hard Kill residue is still "
                            "present, nothing restored yet"));
    }
    forgetLANIsolationRequest();
    auto read = readMainRulesetRecord();
    if (!read) return failedDisengage(read.error().message);
    const auto& record = *read;
    if (!record) {
        return ReplyOutcome::succeeded(LogLine::notice(
            "LAN isolation disengage: no ULVEX ruleset is loaded — pf left untouched"));
    }
    auto listing = runPfctl({"-sr"});
    if (listing.code != 0 || !HardKillProof::ownRulesetShape(record->shape)) {
        return ReplyOutcome::succeeded(LogLine::error(
            "LAN isolation disengage: the loaded pf ruleset could not be shown to be ULVEX's "
            "(pfctl -sr answered %{public}d) — pf left untouched",
            listing.code));
    }
    if (HardKillProof::normalisedDump(record->dump) != HardKillProof::normalisedDump(listing.out)) {
        clearMainRulesetRecord();
        return ReplyOutcome::succeeded(LogLine::notice(
            "LAN isolation disengage: something else has replaced ULVEX's isolation ruleset since "
            "it was loaded — pf left untouched, record dropped"));
    }
    if (auto done = pfctlLoad(std::nullopt); !done) {
        return ReplyOutcome::failed(
            LogLine::error("LAN isolation disengage failed: %{public}s", done.error().message),
            done.error().message);
    }
    clearMainRulesetRecord();
    return ReplyOutcome::succeeded(
        LogLine::notice("LAN isolation DISENGAGED — stock main ruleset restored"));
}

}  // namespace
}  // namespace pf

namespace {

// setLANIsolation's body, run with the pf lock held; it has replied when it returns (true).
bool lanIsolationLocked(const platform::log::Logger& log, bool enabled, std::string interface,
                        std::string gatewayV4, std::string subnetV4, std::vector<std::string> dnsV4,
                        std::string gatewayV6, std::vector<std::string> subnetsV6,
                        std::vector<std::string> dnsV6, const HelperService::BoolReply& reply) {
    auto outcome = [&] {
        if (!enabled) return pf::disengageLANIsolation();
        std::optional<std::string> v6Gateway;
        if (auto trimmed = pf::trimmedBlanks(gatewayV6); !trimmed.empty()) {
            v6Gateway = std::string(trimmed);
        }
        return pf::engageLANIsolation(
            log, {std::move(interface), std::move(gatewayV4), std::move(subnetV4), std::move(dnsV4),
                  std::move(v6Gateway), std::move(subnetsV6), std::move(dnsV6)});
    }();
    outcome.report(log, reply);
    return true;
}

}  // namespace

void HelperService::setLANIsolation(bool enabled, std::string interface, std::string gatewayV4,
                                    std::string subnetV4, std::vector<std::string> dnsV4,
                                    std::string gatewayV6, std::vector<std::string> subnetsV6,
                                    std::vector<std::string> dnsV6, BoolReply reply) {
    auto replied = pf::withPFLock([&] {
        return lanIsolationLocked(log, enabled, std::move(interface), std::move(gatewayV4),
                                  std::move(subnetV4), std::move(dnsV4), std::move(gatewayV6),
                                  std::move(subnetsV6), std::move(dnsV6), reply);
    });
    if (!replied) reply(false, "pf is busy — another operation has not finished");
}

}  // namespace ulvex
