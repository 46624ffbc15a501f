#include "pf/HardKill.h"

#include "pf/BlackoutVerification.h"
#include "pf/HardKillRecords.h"
#include "pf/MainRulesetRecord.h"
#include "pf/PFCommands.h"
#include "pf/PFRuleBuilder.h"
#include "pf/TokenStore.h"

namespace ulvex::pf {

using HardKillProof::MainRulesetPlan;

namespace {

// Notes what an engage's rollback left undone and returns the failure with it appended, so the
// reply says it too: the failure's own message, then " — rollback incomplete: " and the
// problems, "; " between them.
Expected<void> withRollbackProblems(std::string failure, std::vector<std::string> problems,
                                    const ReferenceRollback& reference, Notes& notes) {
    if (!reference.released) {
        notes.push_back(noteError(
            "engage rolled back, but its own pf reference could not be released — the token "
            "stays on disk so a later lift can retry"));
        problems.emplace_back(
            "its own pf reference could not be released — the token stays on disk so a later "
            "lift can retry");
    }
    for (const auto& [store, why] : reference.unrewritten) {
        notes.push_back(noteError("could not rewrite %{public}s: %{public}s", store, why));
        problems.push_back("could not rewrite " + store + ": " + why);
    }
    if (problems.empty()) return fail(std::move(failure));
    std::string message = std::move(failure) + " — rollback incomplete: ";
    for (std::size_t i = 0; i < problems.size(); ++i)
        message += (i ? "; " : "") + problems[i];
    return fail(std::move(message));
}

}  // namespace

Expected<void> engageViaAnchor(const MainRulesetPlan& plan, RebootMarker marker, Notes& notes) {
    // Between pfctl -E and the token's record a crash would leave a reference nothing names.
    if (auto noted = noteEnableUnderWay(); !noted)
        return fail("could not note the pf enable under way: " + noted.error().message);
    auto enabled = pfctlEnableWithToken();
    if (!enabled) {
        append(notes, clearEnableNote());
        return fail(enabled.error().message);
    }
    const std::string token = *enabled;

    // From here on the reference is either recorded on disk or handed back.
    auto recorded = persistTokenImmediately(token, notes);
    if (!recorded) {
        if (pfctlReleaseToken(token)) {
            append(notes, clearEnableNote());
            return recorded;
        }
        notes.push_back(noteError(
            "ORPHANED pf REFERENCE %{public}s: it could not be recorded and could not be "
            "released. pf stays enabled by ULVEX until this Mac is restarted, or until root runs: "
            "pfctl -X %{public}s",
            token, token));
        return fail(recorded.error().message +
                    " — and it could not be released either (reference " + token + ")");
    }
    append(notes, clearEnableNote());

    // The isolation's pass rules are evaluated ahead of the anchor: they must not stand beside
    // a blackout.
    std::optional<LANIsolationParams> suspended;
    if (plan.kind == MainRulesetPlan::Case::suspendIsolation) {
        auto read = readMainRulesetRecord();
        if (!read) {
            return withRollbackProblems(
                "could not suspend LAN isolation before the blackout: " + read.error().message, {},
                rollbackOwnReference(token), notes);
        }
        if (auto& record = *read) {
            if (auto suspending = loadOwnMainRuleset(
                    PFRuleBuilder::renderIsolationSuspendedRuleset(),
                    HardKillProof::OwnRulesetShape::isolationSuspended, record->params, notes);
                !suspending) {
                return withRollbackProblems(
                    "could not suspend LAN isolation before the blackout: " +
                        suspending.error().message,
                    {}, rollbackOwnReference(token), notes);
            }
            notes.push_back(noteNotice(
                "LAN isolation suspended for the duration of the blackout — its pass rules are "
                "evaluated before the anchor"));
            suspended = record->params;
        }
    }

    auto earlier = releaseHeldTokens(token);
    append(notes, std::move(earlier.notes));
    if (earlier.kind == TokenRelease::Case::failed) {
        notes.push_back(noteError("a previous pf reference could not be released: %{public}s",
                                  earlier.message));
    }

    Expected<void> engaged = pfctlLoadAnchor(PFRuleBuilder::hardKillAnchorRuleset());
    // A load that failed leaves the anchor as pfctl left it; after it, the blackout goes again.
    const bool anchorLoaded = engaged.has_value();
    if (engaged) engaged = pfctlFlushStates();  // existing connections must not outlive the cut
    if (engaged) engaged = engageIsProven();
    // The marker is what the re-apply and the lift go by: a cut it does not name would not
    // survive a restart, so without it the engage is taken back.
    std::vector<std::string> problems;
    if (engaged && marker == RebootMarker::write) {
        if (auto written = writeHardKillFlag(); !written) {
            engaged = fail(
                "the reboot marker could not be written, so the blackout would not "
                "survive a restart — it was taken back: " +
                written.error().message);
            // It may stand all the same, only its directory unsynced: a marker without its cut
            // would bring the blackout back at the next start.
            if (auto cleared = clearHardKillFlag(); !cleared) {
                notes.push_back(
                    noteError("engage rolled back, but %{public}s", cleared.error().message));
                problems.push_back(cleared.error().message);
            }
        }
    }
    if (engaged) return {};

    if (anchorLoaded) {
        if (auto flush = pfctlFlushAnchor(); !flush) {
            notes.push_back(noteError(
                "engage rolled back, but the blackout anchor could not be flushed: %{public}s",
                flush.error().message));
            problems.push_back("the blackout anchor could not be flushed: " +
                               flush.error().message);
        }
    }
    if (suspended) {
        auto restore = restoreSuspendedIsolation(*suspended);
        append(notes, std::move(restore.notes));
        if (restore.undone) problems.push_back(*restore.undone);
    }
    return withRollbackProblems(engaged.error().message, std::move(problems),
                                rollbackOwnReference(token), notes);
}

Expected<void> liftViaAnchor(Notes& notes) {
    auto flushed = pfctlFlushAnchor();
    auto released = releaseHeldTokens(std::nullopt);
    append(notes, std::move(released.notes));
    switch (released.kind) {
        case TokenRelease::Case::nothingHeld:
            notes.push_back(noteNotice(
                "no pf token on disk — nothing to release (a reboot drops references anyway)"));
            break;
        case TokenRelease::Case::released:
            break;
        case TokenRelease::Case::failed:
            notes.push_back(
                noteError("blackout lifted, but the pf reference was NOT released: %{public}s",
                          released.message));
            break;
    }
    return flushed;
}

}  // namespace ulvex::pf
