#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pf/Notes.h"
#include "platform/expected.h"

// Files and process state; only withdrawHardKillOwnerUnlessCutStands asks pf. What lets a Hard
// Kill outlive the process that engaged it: the reboot marker, the owner record, the legacy
// take-over records, and the in-memory flags. Written under the pf lock.
namespace ulvex::pf {

// The reboot marker ("hardkill.engaged"): present means re-apply the blackout at start.
[[nodiscard]] Expected<void> writeHardKillFlag();
[[nodiscard]] Expected<void> clearHardKillFlag();
// Whether the marker is there; a failed look is the error (file and errno), never "absent".
[[nodiscard]] Expected<bool> hardKillFlagExists();

// The owner record ("hardkill.owner"): the engaging client's user id, decimal, mode 0600.
// Fails with the file and errno (logging nothing); the record that was there stays then.
[[nodiscard]] Expected<void> recordHardKillOwner(std::uint32_t uid);
// Absent when there is no usable record: none, or one that does not parse (older versions may
// have written anything, and anyone may lift then). A record that cannot be read is the error.
[[nodiscard]] Expected<std::optional<std::uint32_t>> readHardKillOwner();
// Removes the record; a failure is returned with the file and errno (the caller logs it with
// ownerRecordLeftBehind: a record left behind is never lost in silence).
[[nodiscard]] Expected<void> clearHardKillOwner();
service::LogLine ownerRecordLeftBehind(const std::string& why);
// Called after an engage or re-apply that failed: the record stays only while a cut is
// demonstrably standing (catch-all loaded and pf enabled). Returns what the caller logs.
[[nodiscard]] Notes withdrawHardKillOwnerUnlessCutStands();

// Left behind by the generation that replaced the main ruleset; only detected and removed now.
[[nodiscard]] Expected<bool> legacyTakeOverRecordExists();
// Removes both; returns a line to log for each that stays.
[[nodiscard]] Notes clearLegacyTakeOverRecord();

// This process believes a blackout is standing.
bool hardKillEngaged();
void setHardKillEngaged(bool engaged);
// An uninstall has claimed pf; engages are refused meanwhile.
bool uninstallClaimed();
void setUninstallClaimed(bool claimed);

// Back to the state of a fresh process, for in-process tests.
void resetHardKillProcessState();

}  // namespace ulvex::pf
