#pragma once

// Asks pf, and changes it. At every start, before the listener exists: puts the machine back into
// the state the user asked for. A reboot marker re-applies the blackout (pf keeps nothing of it
// across a reboot), tokens without a marker are handed back — after what the run that took them
// left of a blackout is taken down — and a legacy take-over record is unwound.
namespace ulvex::pf {

// Called by the entry point; takes the pf lock when there is anything to do, and returns
// whatever it finds (failures are logged).
void reapplyHardKillAtBoot();

// With the pf lock held: the blackout of the reboot marker, standing or re-created.
void reapplyHardKillLocked();
// With the pf lock held, without the reboot marker: what an engage, a lift or an uninstall cut
// short by the end of its process left of a blackout goes the way a lift takes it — the anchor
// emptied, a LAN isolation suspended for it put back, the owner record withdrawn. The
// references are the caller's to hand back.
void unwindCutShortBlackoutLocked();
// With the pf lock held: a main ruleset an older generation replaced for its blackout goes back
// to the stock one, once it is shown still to be in place.
void unwindLegacyTakeOverLocked();

}  // namespace ulvex::pf
