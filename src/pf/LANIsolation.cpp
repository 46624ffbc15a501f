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

namespace ulvex {
namespace pf {
namespace {

std::int64_t count(const std::vector<std::string>& list) {
    return static_cast<std::int64_t>(list.size());
}

}  // namespace

}  // namespace pf

void HelperService::setLANIsolation(bool enabled, std::string interface, std::string gatewayV4,
                                    std::string subnetV4, std::vector<std::string> dnsV4,
                                    std::string gatewayV6, std::vector<std::string> subnetsV6,
                                    std::vector<std::string> dnsV6, BoolReply reply) {
    auto replied = pf::withPFLock([&] {
        return lanIsolationLocked(enabled, std::move(interface), std::move(gatewayV4),
                                  std::move(subnetV4), std::move(dnsV4), std::move(gatewayV6),
                                  std::move(subnetsV6), std::move(dnsV6), reply);
    });
    if (!replied) reply(false, "pf is busy — another operation has not finished");
}

bool HelperService::lanIsolationLocked(bool enabled, std::string interface, std::string gatewayV4,
                                       std::string subnetV4, std::vector<std::string> dnsV4,
                                       std::string gatewayV6, std::vector<std::string> subnetsV6,
                                       std::vector<std::string> dnsV6, BoolReply reply) {
    using Pending = pf::PendingLANIsolationRequest;
    if (enabled) {
        std::optional<std::string> v6Gateway;
        if (auto trimmed = pf::trimmedBlanks(gatewayV6); !trimmed.empty()) {
            v6Gateway = std::string(trimmed);
        }
        pf::LANIsolationParams params{
            std::move(interface), std::move(gatewayV4), std::move(subnetV4), std::move(dnsV4),
            std::move(v6Gateway), std::move(subnetsV6), std::move(dnsV6)};
        if (auto valid = PFRuleBuilder::validate(params); !valid) {
            std::string message = "LAN isolation: invalid params — " + valid.error().description();
            log.error("%{public}s", message);
            reply(false, std::move(message));
            return true;
        }
        if (pf::hardKillEngaged()) {
            if (auto error = pf::holdBackLANIsolationRequest({Pending::Case::engage, params})) {
                log.error(
                    "LAN isolation request for %{public}s could not be recorded on disk — it "
                    "applies when Hard Kill lifts, but NOT if the helper restarts before: "
                    "%{public}s",
                    params.interface, *error);
            }
            log.notice(
                "LAN isolation request recorded for %{public}s — Hard Kill owns pf; it will apply "
                "when Hard Kill lifts",
                params.interface);
            reply(true, std::nullopt);
            return true;
        }
        // The isolation's pass rules are evaluated ahead of the anchor: over a blackout that
        // still stands (a rollback that could not empty the anchor, a failed re-apply at start)
        // they would let the gateway, DHCP and DNS out of a machine that is meant to be cut off.
        if (auto rules = pf::blackoutRuleState(); rules != HardKillState::Rules::absent) {
            const std::string why = rules == HardKillState::Rules::loaded
                                        ? "a Hard Kill blackout ruleset is still loaded"
                                        : "pf cannot say whether a Hard Kill blackout ruleset "
                                          "is still loaded";
            log.error("LAN isolation engage REFUSED — %{public}s", why);
            reply(false, "LAN isolation was NOT engaged: " + why +
                             ", and the isolation's pass rules would be evaluated before it. "
                             "Turn Hard Kill off (ulvexctl hardkill off) or run "
                             "hardkill-deactivate.sh as root, then try again.");
            return true;
        }
        // Carried out now: a request held back earlier is superseded. One whose own load fails
        // is not kept for a later lift; the one held back before it stays.
        const auto heldBack = pf::pendingLANIsolationRequest();
        pf::forgetLANIsolationRequest();
        if (auto error =
                pf::pfctlLoadEnableAndFlush(PFRuleBuilder::renderFullRuleset(params), params)) {
            if (heldBack.kind != Pending::Case::none) {
                if (auto lost = pf::holdBackLANIsolationRequest(heldBack))
                    log.error("LAN isolation: the request held back earlier is lost: %{public}s",
                              *lost);
            }
            log.error("LAN isolation engage failed: %{public}s", *error);
            reply(false, std::move(*error));
            return true;
        }
        log.notice(
            "LAN isolation ENGAGED on %{public}s — v4 subnet %{public}s blocked (gateway "
            "%{public}s ok), v6 prefixes=%ld dnsPasses v4=%ld v6=%ld",
            params.interface, params.subnetV4, params.gatewayV4, pf::count(params.subnetsV6),
            pf::count(params.dnsV4), pf::count(params.dnsV6));
        reply(true, std::nullopt);
        return true;
    }

    // The record stays for the lift, which carries the disengage out.
    if (pf::hardKillFlagExists() || pf::blackoutRuleState() != HardKillState::Rules::absent ||
        !pf::allHeldTokens().empty()) {
        if (auto error = pf::holdBackLANIsolationRequest({Pending::Case::disengage, {}})) {
            log.error(
                "LAN isolation disengage could not be recorded on disk — the lift carries it out, "
                "but NOT if the helper restarts before: %{public}s",
                *error);
        }
        log.notice(
            "LAN isolation disengage recorded — a Hard Kill residue is still present, nothing "
            "restored yet");
        reply(true, std::nullopt);
        return true;
    }
    pf::forgetLANIsolationRequest();
    auto record = pf::readMainRulesetRecord();
    if (!record) {
        log.notice("LAN isolation disengage: no ULVEX ruleset is loaded — pf left untouched");
        reply(true, std::nullopt);
        return true;
    }
    auto listing = pf::runPfctl({"-sr"});
    if (listing.code != 0 || !HardKillProof::ownRulesetShape(record->shape)) {
        log.error(
            "LAN isolation disengage: the loaded pf ruleset could not be shown to be ULVEX's "
            "(pfctl -sr answered %{public}d) — pf left untouched",
            listing.code);
        reply(true, std::nullopt);
        return true;
    }
    if (HardKillProof::normalisedDump(record->dump) != HardKillProof::normalisedDump(listing.out)) {
        pf::clearMainRulesetRecord();
        log.notice(
            "LAN isolation disengage: something else has replaced ULVEX's isolation ruleset since "
            "it was loaded — pf left untouched, record dropped");
        reply(true, std::nullopt);
        return true;
    }
    if (auto error = pf::pfctlLoad(std::nullopt)) {
        log.error("LAN isolation disengage failed: %{public}s", *error);
        reply(false, std::move(*error));
        return true;
    }
    pf::clearMainRulesetRecord();
    log.notice("LAN isolation DISENGAGED — stock main ruleset restored");
    reply(true, std::nullopt);
    return true;
}

}  // namespace ulvex
