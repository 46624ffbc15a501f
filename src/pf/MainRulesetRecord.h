#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pf/HardKillProof.h"
#include "pf/LANIsolationParams.h"
#include "pf/Notes.h"
#include "platform/expected.h"

// The record is a file; the loads ask pf, mainRulesetPlan is pure. Which own main ruleset the
// helper loaded last, with pf's listing of it right after the load.
// The main ruleset is shared with the system and other products: apart from an explicit LAN
// isolation engage, the helper changes it only while the live listing still equals the record.
// Everything here runs with the pf lock held.
namespace ulvex::pf {

struct MainRulesetRecord {
    // "isolation" or "isolationSuspended" when written by this helper; a record read from disk
    // may hold anything else, which no comparison accepts.
    std::string shape;
    std::string dump;           // the standard output of "pfctl -sr" right after the load
    LANIsolationParams params;  // for "isolationSuspended", the isolation it stands in for

    bool operator==(const MainRulesetRecord&) const = default;
};

// A missing or undecodable record file is no record; one that cannot be read is the error (its
// path and errno), never "no record".
[[nodiscard]] Expected<std::optional<MainRulesetRecord>> readMainRulesetRecord();
// Removes the record file; one that cannot be removed is emptied (it reads as no record then).
// Returns what failed, with its file and errno, for the caller to log.
[[nodiscard]] Notes clearMainRulesetRecord();
// The record was last written before the current boot: pf has started with the stock ruleset
// since, so it describes nothing loaded now. False when either date cannot be read.
bool mainRulesetRecordPredatesBoot();

// Loads one of the helper's own main rulesets and records it. Succeeds once the ruleset is loaded
// and recorded (or loaded while pf would not list it: then there is no record, and nothing of
// the helper writes over that ruleset again). When the record cannot be written the load is
// taken back — the ruleset the record still names is loaded again, or the stock one — and the
// error names the file and errno. What is being loaded is noted on disk until it is recorded, so
// a load the end of the process cuts short is finished at the next start; a note that cannot be
// written refuses the load. What else it has to say is appended to `notes`; it logs nothing.
[[nodiscard]] Expected<void> loadOwnMainRuleset(const std::string& ruleset,
                                                HardKillProof::OwnRulesetShape shape,
                                                const LANIsolationParams& params, Notes& notes);
// The isolation ruleset loaded and recorded, pf enabled (a plain enable), the states flushed; a
// failed flush is only noted.
[[nodiscard]] Expected<void> pfctlLoadEnableAndFlush(const std::string& ruleset,
                                                     const LANIsolationParams& params,
                                                     Notes& notes);

// A load of the helper's own main ruleset was cut short: the note of it is on disk.
[[nodiscard]] Expected<bool> mainRulesetLoadWasCutShort();
// At start, with the pf lock held: loads and records again the ruleset of a load that was cut
// short (between the load and the record a crash leaves a ruleset of the helper's that nothing
// shows to be its own, so LAN isolation could never be disengaged). After a reboot pf holds the
// stock ruleset, and the note is only removed. Returns what it did, for the caller to log.
[[nodiscard]] Notes finishMainRulesetLoadCutShort();

// What an engage must do with the main ruleset, from the record and the live "-sr" listing.
// A record that cannot be read is the error.
[[nodiscard]] Expected<HardKillProof::MainRulesetPlan> mainRulesetPlan(bool liveReadable,
                                                                       std::string_view liveDump);

// The recorded isolation when the live main ruleset is still the helper's isolation-suspended
// ruleset: what a lift puts back.
[[nodiscard]] Expected<std::optional<LANIsolationParams>> isolationToRestore();

// What putting a suspended isolation back did: the lines to log, and what it left undone, for
// the reply of the engage whose rollback it is.
struct IsolationRestore {
    Notes notes;
    std::optional<std::string> undone;
};
// After an engage failed while the isolation was suspended: puts it back unless a blackout may
// still be loaded (its pass rules would be evaluated ahead of the blackout).
[[nodiscard]] IsolationRestore restoreSuspendedIsolation(const LANIsolationParams& params);

}  // namespace ulvex::pf
