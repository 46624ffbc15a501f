// setHardKill(engaged:reply:): the client's Hard Kill request, engage or lift, with its whole
// body under the pf lock and the DHCP nudge after the lock is released.
#include "netconfig/DHCPKick.h"
#include "pf/BlackoutVerification.h"
#include "pf/HardKill.h"
#include "pf/HardKillRecords.h"
#include "pf/HardKillState.h"
#include "pf/LANIsolation.h"
#include "pf/MainRulesetRecord.h"
#include "pf/PFCommands.h"
#include "pf/PFLock.h"
#include "pf/PFRuleBuilder.h"
#include "pf/RulesetAnalysis.h"
#include "pf/TokenStore.h"
#include "service/HelperService.h"

namespace ulvex {
namespace {

using HardKillProof::MainRulesetPlan;
using HardKillState::Rules;

// setHardKill's body, run with the pf lock held: it has replied when it returns, and says what is
// left to do once the lock is released.
pf::HardKillFollowUp hardKillLocked(const platform::log::Logger& log, std::uint32_t peerUID,
                                    bool engaged, const HelperService::BoolReply& reply);

}  // namespace

void HelperService::setHardKill(bool engaged, BoolReply reply) {
    auto followUp = pf::withPFLock([&] { return hardKillLocked(log, peerUID, engaged, reply); });
    if (!followUp) {
        reply(false,
              "pf is busy — another operation has not finished. ULVEX will retry; if this "
              "persists, run scripts/hardkill-deactivate.sh as root.");
        return;
    }
    if (followUp->nudgeDHCP) netconfig::kickDHCPRenewal();
}

namespace {

pf::HardKillFollowUp hardKillLocked(const platform::log::Logger& log, std::uint32_t peerUID,
                                    bool engaged, const HelperService::BoolReply& reply) {
    if (engaged) {
        if (pf::uninstallClaimed()) {
            log.notice("Hard Kill engage REFUSED — an uninstall is in flight");
            reply(false,
                  "The ULVEX Helper is being uninstalled — Hard Kill cannot be engaged while that "
                  "is under way. Finish or cancel the uninstall, then try again.");
            return {};
        }
        // A re-engage over a standing cut keeps the first owner.
        const bool cutStood = pf::blackoutStanding().cutStands();
        if (!cutStood) pf::recordHardKillOwner(peerUID);

        auto live = pf::runPfctl({"-sr"});
        auto plan = pf::mainRulesetPlan(live.code == 0, live.out);
        std::optional<std::string> reason;
        if (plan.kind == MainRulesetPlan::Case::suspendIsolation) {
            // The ruleset that will be in force once the isolation is suspended.
            reason = HardKillProof::bypassReason(
                true, PFRuleBuilder::renderIsolationSuspendedRuleset(), pf::siblingAnchorPasses());
        } else {
            if (plan.kind == MainRulesetPlan::Case::replaced) {
                log.notice("Hard Kill engage: %{public}s", plan.message);
            }
            reason =
                HardKillProof::bypassReason(live.code == 0, live.out, pf::siblingAnchorPasses());
        }
        if (reason) {
            log.error("Hard Kill engage REFUSED — the cut would not be complete: %{public}s",
                      *reason);
            if (!cutStood) pf::withdrawHardKillOwnerUnlessCutStands();
            reply(false, "Hard Kill was NOT engaged: " + *reason +
                             ". Nothing was changed and you are still online.");
            return {};
        }

        if (auto error = pf::engageViaAnchor(plan)) {
            log.error("Hard Kill engage failed: %{public}s", *error);
            if (!cutStood) pf::withdrawHardKillOwnerUnlessCutStands();
            reply(false, std::move(*error));
            return {};
        }
        pf::setHardKillEngaged(true);
        if (auto error = pf::writeHardKillFlag()) {
            log.error(
                "Hard Kill ENGAGED but state write failed — will NOT survive a reboot or a restart "
                "of "
                "the helper: %{public}s",
                *error);
        }
        log.notice("Hard Kill ENGAGED — total blackout, all interfaces");
        reply(true, std::nullopt);
        return {};
    }

    const bool marker = pf::hardKillFlagExists();
    const auto rules = pf::blackoutRuleState();
    const bool tokens = !pf::allHeldTokens().empty();
    if (!marker && rules == Rules::absent && !tokens) {
        pf::setHardKillEngaged(false);
        log.notice(
            "Hard Kill disengage: no marker, no blackout rules and no pf reference of ours — pf "
            "and DHCP left untouched");
        reply(true, std::nullopt);
        return {};
    }
    // No owner recorded: anyone may lift.
    if (auto owner = pf::readHardKillOwner(); owner && *owner != peerUID) {
        log.notice(
            "Hard Kill lift REFUSED — the standing blackout belongs to another user account; pf, "
            "the reboot marker and DHCP all left untouched");
        reply(true, std::nullopt);
        return {};
    }
    if (auto error = pf::clearHardKillFlag()) {
        log.error("Hard Kill: state clear failed: %{public}s", *error);
        reply(false, std::move(*error));
        return {};
    }
    pf::setHardKillEngaged(false);
    pf::clearHardKillOwner();
    if (auto error = pf::liftViaAnchor()) {
        log.error("Hard Kill disengage failed: %{public}s", *error);
        reply(false, std::move(*error));
        return {};
    }
    std::optional<pf::LANIsolationParams> isolation;
    if (auto error = pf::settleLANIsolationAfterBlackout(isolation)) {
        log.error("Hard Kill lifted but isolation restore failed: %{public}s", *error);
        reply(false, std::move(*error));
        return {};
    }
    if (auto reason = pf::disengageIsProven()) {
        log.error("Hard Kill lift NOT confirmed: %{public}s", *reason);
        reply(false, pf::liftUnprovenMessage(*reason));
        return {};
    }
    if (isolation) {
        log.notice(
            "Hard Kill DISENGAGED and VERIFIED — anchor emptied, LAN isolation restored on "
            "%{public}s",
            isolation->interface);
    } else {
        log.notice("Hard Kill DISENGAGED and VERIFIED — anchor emptied, pf reference released");
    }
    reply(true, std::nullopt);
    return {true};
}

}  // namespace

}  // namespace ulvex
