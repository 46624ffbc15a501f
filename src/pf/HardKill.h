#pragma once

#include <optional>
#include <string>

#include "pf/HardKillProof.h"
#include "pf/Notes.h"
#include "platform/expected.h"
#include "service/HelperService.h"

// Asks pf, and changes it. The Hard Kill itself: a blackout ruleset in the helper's own anchor,
// held in force by a pf enable reference of its own. The protocol method, setHardKill, is an
// instance method of HelperService (defined in SetHardKill.cpp); these are the class-level
// halves it shares with the start-up re-apply and the uninstall. Called with the pf lock held.
namespace ulvex::pf {

// What the caller of hardKillLocked must do once the pf lock is released.
using HardKillFollowUp = HelperService::HardKillFollowUp;

// Whether the engage writes the reboot marker once the cut is proven (the re-apply at start
// finds it there already).
enum class RebootMarker { write, alreadyThere };

// Takes and records a new reference, suspends LAN isolation when the plan says so, hands back
// older references, loads the blackout, flushes the states, proves the cut and writes the reboot
// marker. Succeeds once it is engaged, proven and the marker is on disk; otherwise what was
// changed has been rolled back and the error says why, what the rollback left undone included.
// What else it has to say is appended to `notes`; it logs nothing.
[[nodiscard]] Expected<void> engageViaAnchor(const HardKillProof::MainRulesetPlan& plan,
                                             RebootMarker marker, Notes& notes);

// Empties the blackout anchor and hands back the recorded references. Succeeds once the anchor is
// empty; a reference that could not be handed back is only noted (the lift's proof reports it).
[[nodiscard]] Expected<void> liftViaAnchor(Notes& notes);

}  // namespace ulvex::pf
