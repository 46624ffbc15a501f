#include "pf/LANIsolation.h"

#include <mutex>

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

std::mutex pendingMutex;
PendingLANIsolationRequest pending;

std::int64_t count(const std::vector<std::string>& list) {
    return static_cast<std::int64_t>(list.size());
}

}  // namespace

PendingLANIsolationRequest pendingLANIsolationRequest() {
    std::lock_guard lock(pendingMutex);
    return pending;
}

void setPendingLANIsolationRequest(PendingLANIsolationRequest request) {
    std::lock_guard lock(pendingMutex);
    pending = std::move(request);
}

std::optional<LANIsolationParams> isolationToPutBackAfterLift() {
    const auto request = pendingLANIsolationRequest();
    switch (request.kind) {
        case PendingLANIsolationRequest::Case::disengage:
            return std::nullopt;
        case PendingLANIsolationRequest::Case::none:
            return isolationToRestore();
        case PendingLANIsolationRequest::Case::engage:
            break;
    }
    if (isolationToRestore()) return request.params;
    auto record = readMainRulesetRecord();
    if (!record || record->params != request.params) return request.params;
    return std::nullopt;
}

void resetLANIsolationProcessState() {
    setPendingLANIsolationRequest({});
}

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
        if (auto invalid = PFRuleBuilder::validate(params)) {
            std::string message = "LAN isolation: invalid params — " + invalid->description();
            log.error("%{public}s", message);
            reply(false, std::move(message));
            return true;
        }
        pf::setPendingLANIsolationRequest({Pending::Case::engage, params});
        if (pf::hardKillEngaged()) {
            log.notice(
                "LAN isolation request recorded for %{public}s — Hard Kill owns pf; it will apply "
                "when Hard Kill lifts",
                params.interface);
            reply(true, std::nullopt);
            return true;
        }
        if (auto error =
                pf::pfctlLoadEnableAndFlush(PFRuleBuilder::renderFullRuleset(params), params)) {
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

    pf::setPendingLANIsolationRequest({Pending::Case::disengage, {}});
    // The record stays for the lift, which decides what to put back.
    if (pf::hardKillFlagExists() || pf::blackoutRuleState() != HardKillState::Rules::absent ||
        !pf::allHeldTokens().empty()) {
        log.notice(
            "LAN isolation disengage recorded — a Hard Kill residue is still present, nothing "
            "restored yet");
        reply(true, std::nullopt);
        return true;
    }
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
