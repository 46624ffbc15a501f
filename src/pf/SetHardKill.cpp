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
#include "platform/ignore_failure.h"
#include "service/HelperService.h"
#include "service/ReplyOutcome.h"
#include "service/StaticLog.h"
#include "service/UlvexHelperConstants.h"

namespace ulvex {
namespace {

using pf::HardKillProof::MainRulesetPlan;
using pf::HardKillState::Rules;
using service::LogLine;
using service::ReplyOutcome;

struct HardKillOutcome {
    HardKillOutcome(ReplyOutcome reply, bool withdrawOwner = false,
                    pf::HardKillFollowUp followUp = {})
        : reply(std::move(reply)), withdrawOwner(withdrawOwner), followUp(followUp) {}

    ReplyOutcome reply;
    // The owner record this engage wrote goes again, once the refusal is logged.
    bool withdrawOwner;
    pf::HardKillFollowUp followUp;
};

// Why the blackout would leave a way out, judged on the ruleset that will be in force under it.
std::optional<std::string> bypassReason(const platform::log::Logger& log,
                                        const MainRulesetPlan& plan,
                                        const BoundedProcess::Result& live) {
    if (plan.kind == MainRulesetPlan::Case::suspendIsolation) {
        // The ruleset that will be in force once the isolation is suspended.
        return pf::HardKillProof::bypassReason(
            true, pf::PFRuleBuilder::renderIsolationSuspendedRuleset(), pf::siblingAnchorPasses());
    }
    if (plan.kind == MainRulesetPlan::Case::replaced) {
        log.notice("Hard Kill engage: %{public}s", plan.message);
    }
    return pf::HardKillProof::bypassReason(live.code == 0, live.out, pf::siblingAnchorPasses());
}

HardKillOutcome engage(const platform::log::Logger& log, std::uint32_t peer) {
    if (pf::uninstallClaimed()) {
        return {ReplyOutcome::failed(
            LogLine::notice("Hard Kill engage REFUSED — an uninstall is in flight"),
            "The ULVEX Helper is being uninstalled — Hard Kill cannot be engaged while that is "
            "under way. Finish or cancel the uninstall, then try again.")};
    }
    // A re-engage over a standing cut keeps the first owner.
    const bool cutStood = pf::blackoutStanding().cutStands();
    // Without its owner on disk the blackout would be liftable by whoever the old record names,
    // or by nobody: refused before anything changes (the record that was there stays).
    if (!cutStood) {
        if (auto recorded = pf::recordHardKillOwner(peer); !recorded) {
            service::staticLog().error("Hard Kill: could not record the owner: %{public}s",
                                       recorded.error().message);
            return {ReplyOutcome::failed(
                LogLine::error("Hard Kill engage REFUSED — the owner could not be recorded: "
                               "%{public}s",
                               recorded.error().message),
                "Hard Kill was NOT engaged: the owner of the blackout could not be recorded (" +
                    recorded.error().message + "). Nothing was changed and you are still online.")};
        }
    }

    auto live = pf::runPfctl({"-sr"});
    auto planned = pf::mainRulesetPlan(live.code == 0, live.out);
    if (!planned) {
        return {
            ReplyOutcome::failed(
                LogLine::error("Hard Kill engage REFUSED — %{public}s", planned.error().message),
                "Hard Kill was NOT engaged: the main ruleset record could not be read (" +
                    planned.error().message + "). Nothing was changed and you are still online."),
            !cutStood};
    }
    const auto& plan = *planned;
    if (auto reason = bypassReason(log, plan, live)) {
        return {ReplyOutcome::failed(
                    LogLine::error(
                        "Hard Kill engage REFUSED — the cut would not be complete: %{public}s",
                        *reason),
                    "Hard Kill was NOT engaged: " + *reason +
                        ". Nothing was changed and you are still online."),
                !cutStood};
    }
    if (auto done = pf::engageViaAnchor(plan, pf::RebootMarker::write); !done) {
        return {ReplyOutcome::failed(
                    LogLine::error("Hard Kill engage failed: %{public}s", done.error().message),
                    done.error().message),
                !cutStood};
    }
    pf::setHardKillEngaged(true);
    // Over a cut with no owner on record (a lift that could not empty the anchor), the blackout
    // this account is told of is its own. A record that cannot be read is not "no owner".
    if (cutStood) {
        if (auto owner = pf::readHardKillOwner(); owner && !*owner) {
            if (auto recorded = pf::recordHardKillOwner(peer); !recorded)
                log.error("Hard Kill: could not record the owner: %{public}s",
                          recorded.error().message);
        }
    }
    return {ReplyOutcome::succeeded(
        LogLine::notice("Hard Kill ENGAGED — total blackout, all interfaces"))};
}

HardKillOutcome liftRefused(const std::string& why) {
    return {ReplyOutcome::failed(
        LogLine::error("Hard Kill lift REFUSED — %{public}s; pf, the reboot marker and DHCP all "
                       "left untouched",
                       why),
        "Hard Kill was NOT lifted: " + why +
            ". Nothing was changed. Try again; if it persists, run hardkill-deactivate.sh as "
            "root.")};
}

HardKillOutcome lift(std::uint32_t peer) {
    // A record that cannot be read counts as there: the lift goes on to the owner check.
    auto markerRead = pf::hardKillFlagExists();
    const bool marker = !markerRead || *markerRead;
    const auto rules = pf::blackoutRuleState();
    auto held = pf::allHeldTokens();
    const bool tokens = !held || !held->empty();
    if (!marker && rules == Rules::absent && !tokens) {
        pf::setHardKillEngaged(false);
        return {ReplyOutcome::succeeded(LogLine::notice(
            "Hard Kill disengage: no marker, no blackout rules and no pf reference of ours — pf "
            "and DHCP left untouched"))};
    }
    // No owner recorded, or one that does not parse: anyone may lift. One that cannot be read
    // may be another account's.
    auto owner = pf::readHardKillOwner();
    if (!owner)
        return liftRefused("the owner of the blackout could not be read (" + owner.error().message +
                           ")");
    if (*owner && **owner != peer) {
        return {ReplyOutcome::succeeded(LogLine::notice(
            "Hard Kill lift REFUSED — the standing blackout belongs to another user account; pf, "
            "the reboot marker and DHCP all left untouched"))};
    }
    if (auto done = pf::clearHardKillFlag(); !done) {
        return {ReplyOutcome::failed(
            LogLine::error("Hard Kill: state clear failed: %{public}s", done.error().message),
            done.error().message)};
    }
    pf::setHardKillEngaged(false);
    // Left behind it names an owner of no blackout; the next engage writes its own or refuses.
    platform::ignoreFailure(pf::clearHardKillOwner(), "logged with its file and errno");
    if (auto done = pf::liftViaAnchor(); !done) {
        return {ReplyOutcome::failed(
            LogLine::error("Hard Kill disengage failed: %{public}s", done.error().message),
            done.error().message)};
    }
    std::optional<pf::LANIsolationParams> isolation;
    if (auto done = pf::settleLANIsolationAfterBlackout(isolation); !done) {
        return {ReplyOutcome::failed(
            LogLine::error("Hard Kill lifted but isolation restore failed: %{public}s",
                           done.error().message),
            done.error().message)};
    }
    if (auto proven = pf::disengageIsProven(); !proven) {
        return {ReplyOutcome::failed(
            LogLine::error("Hard Kill lift NOT confirmed: %{public}s", proven.error().message),
            pf::liftUnprovenMessage(proven.error().message))};
    }
    const pf::HardKillFollowUp nudge{true};
    if (isolation) {
        return {ReplyOutcome::succeeded(LogLine::notice(
                    "Hard Kill DISENGAGED and VERIFIED — anchor emptied, LAN isolation restored on "
                    "%{public}s",
                    isolation->interface)),
                false, nudge};
    }
    return {ReplyOutcome::succeeded(LogLine::notice(
                "Hard Kill DISENGAGED and VERIFIED — anchor emptied, pf reference released")),
            false, nudge};
}

// setHardKill's body, run with the pf lock held: it has replied when it returns, and says what is
// left to do once the lock is released.
pf::HardKillFollowUp hardKillLocked(const platform::log::Logger& log, std::uint32_t peerUID,
                                    bool engaged, const HelperService::BoolReply& reply) {
    const auto outcome = engaged ? engage(log, peerUID) : lift(peerUID);
    outcome.reply.line.writeTo(log);
    if (outcome.withdrawOwner) pf::withdrawHardKillOwnerUnlessCutStands();
    reply(outcome.reply.success, outcome.reply.message);
    return outcome.followUp;
}

}  // namespace

void HelperService::setHardKill(bool engaged, BoolReply reply) {
    auto followUp = pf::withPFLock([&] { return hardKillLocked(log, peerUID, engaged, reply); });
    if (!followUp) {
        reply(false,
              "pf is busy — another operation has not finished. ULVEX will retry; if this "
              "persists, run " +
                  UlvexHelperConstants::rescueScriptPath + " as root.");
        return;
    }
    if (followUp->nudgeDHCP) netconfig::kickDHCPRenewal();
}

}  // namespace ulvex
