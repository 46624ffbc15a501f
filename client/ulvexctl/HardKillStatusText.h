#pragma once

#include <optional>
#include <string>

#include "Command.h"

// The Hard Kill status line, shared by `hardkill status` and `status`: whether a blackout
// stands, whether it is proven, whose it is, and the reboot marker.
namespace ulvex::ctl {

struct HardKillReading {
    Called status;  // readHardKillStatus
    Called proof;   // readHardKillProof, while a blackout stands
    Called lan;     // readLANIsolationStatus, for the owner record
};
HardKillReading readHardKill(const Context& context);

// "STANDING, proven — owner uid 501 (alice), reboot marker present"; for an unknown state the
// reason.
std::string hardKillText(const HardKillReading& reading);
// What the line shows, by name.
Fields hardKillFields(const HardKillReading& reading);

std::string markerText(bool marker);
// A state the helper could not read, in its words, said UNKNOWN once.
std::string unknownText(const std::string& error);
// Whether blackout rules are loaded, as the status read says; absent when not known.
std::optional<bool> standingOf(const Called& status);

// Whether a proof reply says pf does not enforce the blackout (switched off, or its status
// unreadable): the rules stand, yet traffic passes.
bool proofSaysNotEnforced(const Reply& proof);
// A blackout is loaded but pf does not enforce it.
bool standingButNotEnforced(const HardKillReading& reading);

}  // namespace ulvex::ctl
