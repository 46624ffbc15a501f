#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/expected.h"

// Files and process state; only withdrawHardKillOwnerUnlessCutStands asks pf. What lets a Hard
// Kill outlive the process that engaged it: the reboot marker, the owner record, the legacy
// take-over records, and the in-memory flags. Written under the pf lock.
namespace ulvex::pf {

// The reboot marker ("hardkill.engaged"): present means re-apply the blackout at start.
[[nodiscard]] Expected<void> writeHardKillFlag();
[[nodiscard]] Expected<void> clearHardKillFlag();
bool hardKillFlagExists();

// The owner record ("hardkill.owner"): the engaging client's user id, decimal, mode 0600.
void recordHardKillOwner(std::uint32_t uid);
std::optional<std::uint32_t> readHardKillOwner();
void clearHardKillOwner();
// Called after an engage or re-apply that failed: the record stays only while a cut is
// demonstrably standing (catch-all loaded and pf enabled).
void withdrawHardKillOwnerUnlessCutStands();

// Left behind by the generation that replaced the main ruleset; only detected and removed now.
bool legacyTakeOverRecordExists();
void clearLegacyTakeOverRecord();

// This process believes a blackout is standing.
bool hardKillEngaged();
void setHardKillEngaged(bool engaged);
// An uninstall has claimed pf; engages are refused meanwhile.
bool uninstallClaimed();
void setUninstallClaimed(bool claimed);

// Back to the state of a fresh process, for in-process tests.
void resetHardKillProcessState();

}  // namespace ulvex::pf
