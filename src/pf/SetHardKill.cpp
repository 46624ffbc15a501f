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
#include "service/ReplyOutcome.h"
#include "service/UlvexHelperConstants.h"

namespace ulvex {
namespace {

using pf::withNotes;
using pf::HardKillProof::MainRulesetPlan;
using pf::HardKillState::Rules;
using service::BoolOutcome;
using service::LogLine;
namespace outcome = service::outcome;

struct HardKillOutcome {
    BoolOutcome reply;
    // The owner record this engage wrote goes again; its lines follow the refusal's.
    bool withdrawOwner = false;
    pf::HardKillFollowUp followUp = {};
};

// Why the blackout would leave a way out, judged on the ruleset that will be in force under it.
std::optional<std::string> bypassReason(const MainRulesetPlan& plan,
                                        const BoundedProcess::Result& live,
                                        std::vector<LogLine>& lines) {
    if (plan.kind == MainRulesetPlan::Case::suspendIsolation) {
        // The ruleset that will be in force once the isolation is suspended.
        return pf::HardKillProof::bypassReason(
            true, pf::PFRuleBuilder::renderIsolationSuspendedRuleset(), pf::siblingAnchorPasses());
    }
    if (plan.kind == MainRulesetPlan::Case::replaced) {
        lines.push_back(LogLine::notice("Hard Kill engage: %{public}s", plan.message));
    }
    return pf::HardKillProof::bypassReason(live.code == 0, live.out, pf::siblingAnchorPasses());
}

HardKillOutcome engage(std::uint32_t peer) {
    if (pf::uninstallClaimed()) {
        return {outcome::failed(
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
            return {withNotes(
                {pf::noteError("Hard Kill: could not record the owner: %{public}s",
                               recorded.error().message)},
                outcome::failed(
                    LogLine::error("Hard Kill engage REFUSED — the owner could not be recorded: "
                                   "%{public}s",
                                   recorded.error().message),
                    "Hard Kill was NOT engaged: the owner of the blackout could not be recorded (" +
                        recorded.error().message +
                        "). Nothing was changed and you are still online."))};
        }
    }

    auto live = pf::runPfctl({"-sr"});
    auto planned = pf::mainRulesetPlan(live.code == 0, live.out);
    if (!planned) {
        return {
            outcome::failed(
                LogLine::error("Hard Kill engage REFUSED — %{public}s", planned.error().message),
                "Hard Kill was NOT engaged: the main ruleset record could not be read (" +
                    planned.error().message + "). Nothing was changed and you are still online."),
            !cutStood};
    }
    const auto& plan = *planned;
    pf::Notes notes;
    if (auto reason = bypassReason(plan, live, notes)) {
        return {withNotes(
                    std::move(notes),
                    outcome::failed(
                        LogLine::error(
                            "Hard Kill engage REFUSED — the cut would not be complete: %{public}s",
                            *reason),
                        "Hard Kill was NOT engaged: " + *reason +
                            ". Nothing was changed and you are still online.")),
                !cutStood};
    }
    if (auto done = pf::engageViaAnchor(plan, pf::RebootMarker::write, notes); !done) {
        return {withNotes(std::move(notes),
                          outcome::failed(LogLine::error("Hard Kill engage failed: %{public}s",
                                                         done.error().message),
                                          done.error().message)),
                !cutStood};
    }
    pf::setHardKillEngaged(true);
    // Over a cut with no owner on record (a lift that could not empty the anchor), the blackout
    // this account is told of is its own. A record that cannot be read is not "no owner".
    if (cutStood) {
        if (auto owner = pf::readHardKillOwner(); owner && !*owner) {
            if (auto recorded = pf::recordHardKillOwner(peer); !recorded)
                notes.push_back(LogLine::error("Hard Kill: could not record the owner: %{public}s",
                                               recorded.error().message));
        }
    }
    return {
        withNotes(std::move(notes), outcome::succeeded({LogLine::notice(
                                        "Hard Kill ENGAGED — total blackout, all interfaces")}))};
}

HardKillOutcome liftRefused(const std::string& why) {
    return {outcome::failed(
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
        return {outcome::succeeded({LogLine::notice(
            "Hard Kill disengage: no marker, no blackout rules and no pf reference of ours — pf "
            "and DHCP left untouched")})};
    }
    // No owner recorded, or one that does not parse: anyone may lift. One that cannot be read
    // may be another account's.
    auto owner = pf::readHardKillOwner();
    if (!owner)
        return liftRefused("the owner of the blackout could not be read (" + owner.error().message +
                           ")");
    if (*owner && **owner != peer) {
        return {outcome::succeeded({LogLine::notice(
            "Hard Kill lift REFUSED — the standing blackout belongs to another user account; pf, "
            "the reboot marker and DHCP all left untouched")})};
    }
    if (auto done = pf::clearHardKillFlag(); !done) {
        return {outcome::failed(
            LogLine::error("Hard Kill: state clear failed: %{public}s", done.error().message),
            done.error().message)};
    }
    pf::setHardKillEngaged(false);
    pf::Notes notes;
    // Left behind it names an owner of no blackout; the next engage writes its own or refuses.
    if (auto cleared = pf::clearHardKillOwner(); !cleared)
        notes.push_back(pf::ownerRecordLeftBehind(cleared.error().message));
    auto failed = [&](LogLine line, std::string message) {
        return HardKillOutcome{
            withNotes(std::move(notes), outcome::failed(std::move(line), std::move(message)))};
    };
    if (auto done = pf::liftViaAnchor(notes); !done) {
        return failed(
            LogLine::error("Hard Kill disengage failed: %{public}s", done.error().message),
            done.error().message);
    }
    std::optional<pf::LANIsolationParams> isolation;
    if (auto done = pf::settleLANIsolationAfterBlackout(isolation, notes); !done) {
        return failed(LogLine::error("Hard Kill lifted but isolation restore failed: %{public}s",
                                     done.error().message),
                      done.error().message);
    }
    if (auto proven = pf::disengageIsProven(); !proven) {
        return failed(
            LogLine::error("Hard Kill lift NOT confirmed: %{public}s", proven.error().message),
            pf::liftUnprovenMessage(proven.error().message));
    }
    const pf::HardKillFollowUp nudge{true};
    if (isolation) {
        return {withNotes(std::move(notes),
                          outcome::succeeded({LogLine::notice(
                              "Hard Kill DISENGAGED and VERIFIED — anchor emptied, LAN isolation "
                              "restored on %{public}s",
                              isolation->interface)})),
                false, nudge};
    }
    return {withNotes(std::move(notes),
                      outcome::succeeded({LogLine::notice(
                          "Hard Kill DISENGAGED and VERIFIED — anchor emptied, pf reference "
                          "released")})),
            false, nudge};
}

// setHardKill's body, run with the pf lock held: the outcome to report, and what is left to do
// once the lock is released.
HardKillOutcome hardKillLocked(std::uint32_t peerUID, bool engaged) {
    auto outcome = engaged ? engage(peerUID) : lift(peerUID);
    // After the refusal's own line, as the withdrawal follows it.
    if (outcome.withdrawOwner)
        pf::append(outcome.reply.lines, pf::withdrawHardKillOwnerUnlessCutStands());
    return outcome;
}

}  // namespace

void HelperService::setHardKill(bool engaged, BoolReply reply) {
    auto done = pf::withPFLock([&] { return hardKillLocked(peerUID, engaged); });
    const bool nudgeDHCP = done && done->followUp.nudgeDHCP;
    auto answer = done ? std::move(done->reply)
                       : BoolOutcome({done.error().line()}, false,
                                     "pf is busy — another operation has not finished. ULVEX "
                                     "will retry; if this persists, run " +
                                         UlvexHelperConstants::rescueScriptPath + " as root.");
    answer.report(log, reply);
    if (nudgeDHCP) pf::writeNotes(netconfig::kickDHCPRenewal());
}

}  // namespace ulvex
