#include "pf/HardKillReapply.h"

#include <string>

#include "pf/HardKill.h"
#include "pf/HardKillRecords.h"
#include "pf/HardKillState.h"
#include "pf/LANIsolation.h"
#include "pf/MainRulesetRecord.h"
#include "pf/PFCommands.h"
#include "pf/PFLock.h"
#include "pf/PFRuleBuilder.h"
#include "pf/RulesetAnalysis.h"
#include "pf/StatePaths.h"
#include "pf/TokenStore.h"
#include "platform/fs.h"
#include "service/StaticLog.h"
#include "service/UlvexHelperConstants.h"

namespace ulvex::pf {
namespace {

bool holdsCatchAll(const std::string& listing) {
    return listing.find(PFRuleBuilder::hardKillCatchAll) != std::string::npos;
}

// A record that cannot be read may name it: the steps that act on it read it again, and say why
// they could not.
bool isolationSuspendedOnRecord() {
    auto record = readMainRulesetRecord();
    if (!record) return true;
    return *record && HardKillProof::ownRulesetShape((*record)->shape) ==
                          HardKillProof::OwnRulesetShape::isolationSuspended;
}

// A record claims only what is loaded: one a request that never finished (a disengage between
// its stock load and the record's removal) or another program has outdated goes.
void dropRecordNoLongerLoaded() {
    auto read = readMainRulesetRecord();
    if (!read) {
        service::staticLog().error("could not read the main ruleset record: %{public}s",
                                   read.error().message);
        return;
    }
    const auto& record = *read;
    if (!record) return;
    auto live = runPfctl({"-sr"});
    if (live.code != 0 ||
        HardKillProof::normalisedDump(record->dump) == HardKillProof::normalisedDump(live.out))
        return;
    writeNotes(clearMainRulesetRecord());
    service::staticLog().notice(
        "the main ruleset record no longer matches the loaded ruleset — something changed it "
        "since ULVEX recorded it; record removed");
}

}  // namespace

void unwindCutShortBlackoutLocked() {
    const auto& log = service::staticLog();
    const auto rules = blackoutRuleState();
    if (rules == HardKillState::Rules::unknown) return;  // nothing is changed unseen
    if (rules == HardKillState::Rules::loaded) {
        // Left loaded, the catch-all would cut the Mac off the next time anything enables pf.
        if (auto done = pfctlFlushAnchor(); !done) {
            log.error(
                "blackout rules are loaded without the reboot marker — a run that never finished "
                "left them — and could not be removed: %{public}s",
                done.error().message);
            return;
        }
        log.notice(
            "blackout rules were loaded without the reboot marker — a run that never finished "
            "left them — anchor emptied");
    }
    // What the lift would have done: the request it held back, else the suspended isolation.
    std::optional<LANIsolationParams> restored;
    Notes notes;
    auto settled = settleLANIsolationAfterBlackout(restored, notes);
    writeNotes(notes);
    if (!settled) {
        log.error(
            "LAN isolation suspended for a blackout that no longer stands could not be put back: "
            "%{public}s",
            settled.error().message);
    } else if (restored) {
        log.notice(
            "LAN isolation suspended for a blackout that no longer stands is loaded again on "
            "%{public}s",
            restored->interface);
    }
    if (auto cleared = clearHardKillOwner(); !cleared)
        writeNotes({ownerRecordLeftBehind(cleared.error().message)});
}

void reapplyHardKillAtBoot() {
    const auto& log = service::staticLog();
    // A helper killed mid-write leaves its temporary beside the record; it never becomes one.
    for (const auto& [directory, prefix] :
         {std::pair<std::string, std::string>{stateDirectory, "hardkill."},
          {"/var/run", std::string(UlvexHelperConstants::productIdentifier) + ".hardkill."}}) {
        if (auto removed = platform::fs::removeLeftoverTemporaries(directory, prefix); !removed)
            log.error("could not remove what a write cut short left behind: %{public}s",
                      removed.error().message);
    }
    // Whether a blackout is to be re-applied decides everything else: unknown, nothing is done
    // on a guess, and the next start looks again.
    auto markerRead = hardKillFlagExists();
    if (!markerRead) {
        log.error(
            "Hard Kill re-apply at start skipped — the reboot marker could not be looked at: "
            "%{public}s. The next start tries again; hardkill-deactivate.sh as root lifts any "
            "blackout.",
            markerRead.error().message);
        return;
    }
    const bool marker = *markerRead;
    // Any other record that cannot be looked at counts as there: its step reads it again and
    // logs the file and errno when it cannot.
    auto present = [&](Expected<bool> read) {
        if (!read) log.error("%{public}s", read.error().message);
        return !read || *read;
    };
    const bool legacy = present(legacyTakeOverRecordExists());
    auto held = allHeldTokens();
    const bool tokens = !held || !held->empty();
    const bool staleRecord = mainRulesetRecordPredatesBoot();
    const bool loadCutShort = present(mainRulesetLoadWasCutShort());
    const bool request = present(lanIsolationRequestOnDisk());
    const bool recorded = present([] {
        auto there = platform::fs::present(mainRulesetRecordFile);
        return there ? Expected<bool>(*there) : Expected<bool>(fail(there.error().message));
    }());
    const bool enableNote = present([] {
        auto there = platform::fs::present(enableNoteFile);
        return there ? Expected<bool>(*there) : Expected<bool>(fail(there.error().message));
    }());
    // Without the marker nothing needs the isolation suspended.
    const bool suspended = !marker && isolationSuspendedOnRecord();
    if (!marker && !legacy && !tokens && !staleRecord && !loadCutShort && !suspended && !request &&
        !recorded && !enableNote)
        return;

    auto done = withPFLock([&] {
        // First: a reference an enable cut short left unrecorded.
        if (enableNote) writeNotes(reconcileEnableCutShort());
        // pf forgets every reference at a restart, and a number from an earlier boot may name
        // another program's reference now: such tokens go before anything takes a new one.
        Notes forgotten;
        const bool stillHeld = tokens && forgetTokensFromEarlierBoots(forgotten);
        writeNotes(forgotten);
        // pf starts with the stock ruleset: a record from an earlier boot names nothing that is
        // loaded, though the isolation-suspended ruleset it may name lists just like stock.
        if (staleRecord) {
            writeNotes(clearMainRulesetRecord());
            log.notice(
                "the main ruleset record predates this boot — pf started with its stock ruleset, "
                "so nothing of ULVEX's is loaded there; record removed");
        }
        if (loadCutShort) writeNotes(finishMainRulesetLoadCutShort());
        if (recorded && !staleRecord) dropRecordNoLongerLoaded();
        if (request) {
            Notes notes;
            auto taken = takeUpHeldBackLANIsolationRequest(notes);
            writeNotes(notes);
            if (!taken) log.error("%{public}s — the lift reads it again", taken.error().message);
        }
        if (legacy) unwindLegacyTakeOverLocked();
        if (marker) {
            reapplyHardKillLocked();
            return true;
        }
        // References or a suspended isolation without the marker: an engage, a lift or an
        // uninstall ended with the process before it finished.
        const bool heldBack =
            pendingLANIsolationRequest().kind != PendingLANIsolationRequest::Case::none;
        if (stillHeld || heldBack || isolationSuspendedOnRecord()) unwindCutShortBlackoutLocked();
        if (stillHeld) {
            auto released = releaseHeldTokens(std::nullopt);
            writeNotes(released.notes);
            if (released.kind == TokenRelease::Case::failed) {
                log.error("a pf reference from a previous run is still held: %{public}s",
                          released.message);
            } else {
                log.notice("gave back a pf reference left over from a previous run");
            }
        }
        return true;
    });
    if (!done) {
        done.error().line().writeTo(log);
        log.error("Hard Kill re-apply skipped — pf lock unavailable");
    }
}

void reapplyHardKillLocked() {
    const auto& log = service::staticLog();
    if (blackoutStanding().cutStands()) {
        // A restart of the helper without a reboot: the reference it holds is still pf's.
        setHardKillEngaged(true);
        log.notice("Hard Kill re-apply at start: the cut is already standing — nothing re-taken");
        return;
    }
    auto live = runPfctl({"-sr"});
    // No static proof and no owner change: the blackout was proven and owned when it was asked
    // for.
    auto plan = mainRulesetPlan(live.code == 0, live.out);
    Notes notes;
    auto engaged = plan ? engageViaAnchor(*plan, RebootMarker::alreadyThere, notes)
                        : Expected<void>(fail(plan.error().message));
    writeNotes(notes);
    if (engaged) {
        setHardKillEngaged(true);
        log.notice(
            "Hard Kill re-applied at start from persisted state — anchor loaded, pf reference "
            "held");
        return;
    }
    // The marker stays, so the next start tries again and a lift still finds it.
    auto now = blackoutStanding();
    if (now.cutStands()) {
        log.error(
            "Hard Kill re-apply at start FAILED but the machine is DARK — the blackout ruleset is "
            "loaded and pf is enforcing it, so new connections are blocked. Lift it with "
            "hardkill-deactivate.sh as root. Cause: %{public}s",
            engaged.error().message);
    } else {
        std::string enabled = !now.pfEnabled ? "unknown" : *now.pfEnabled ? "true" : "false";
        log.error(
            "Hard Kill re-apply at start FAILED; no blackout is standing (rules=%{public}s, pf "
            "enabled=%{public}s). This says nothing about whether the Mac has internet. Cause: "
            "%{public}s",
            std::string(HardKillState::name(now.rules)), enabled, engaged.error().message);
    }
    writeNotes(withdrawHardKillOwnerUnlessCutStands());
}

void unwindLegacyTakeOverLocked() {
    const auto& log = service::staticLog();
    auto listing = runPfctl({"-sr"});
    if (listing.code != 0) {
        log.error(
            "legacy take-over record found, but pfctl -sr did not answer (%{public}d) — leaving "
            "both alone",
            listing.code);
        return;
    }
    if (!holdsCatchAll(listing.out)) {
        log.notice(
            "legacy take-over record found with nothing loaded in the main ruleset — removing the "
            "record");
        writeNotes(clearLegacyTakeOverRecord());
        return;
    }
    // Neither pf is disabled nor any reference handed back: only the main ruleset goes back.
    const std::string stock = "/etc/pf.conf";
    auto reload = runPfctl({"-f", stock});
    if (reload.code != 0) {
        log.error(
            "LEGACY BLACKOUT STILL STANDING — pfctl -f %{public}s failed (%{public}d). This Mac is "
            "dark from a pre-anchor Hard Kill and this daemon could not undo it. Run %{public}s "
            "as root.",
            stock, reload.code, UlvexHelperConstants::rescueScriptPath);
        return;
    }
    auto after = runPfctl({"-sr"});
    if (after.code == 0 && !holdsCatchAll(after.out)) {
        log.notice("legacy main-ruleset blackout unwound — stock rules loaded, record removed");
        writeNotes(clearLegacyTakeOverRecord());
        writeNotes(clearMainRulesetRecord());
        return;
    }
    log.error(
        "LEGACY BLACKOUT MAY STILL STAND — stock was loaded but the catch-all is still readable "
        "(or pf stopped answering). Keeping the record so the next start tries again.");
}

}  // namespace ulvex::pf
