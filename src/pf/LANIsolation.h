#pragma once

#include <optional>

#include "pf/LANIsolationParams.h"

// LAN isolation as the client asks for it. The method itself, setLANIsolation, is an instance
// method of HelperService (defined in LANIsolation.cpp); this is the state it leaves for the
// Hard Kill lift.
namespace ulvex::pf {

// The client's latest LAN isolation request in this process, written under the pf lock. Every
// engage that passes validation replaces it, even one that is also loaded at once; every
// disengage request clears it, and the clearing is remembered as `disengage`: a disengage asked
// for while a Hard Kill residue stood changes nothing then, and the lift must still know that
// the client's last word was "off".
struct PendingLANIsolationRequest {
    enum class Case { none, engage, disengage };
    Case kind = Case::none;
    LANIsolationParams params;  // engage only

    bool operator==(const PendingLANIsolationRequest&) const = default;
};

PendingLANIsolationRequest pendingLANIsolationRequest();
void setPendingLANIsolationRequest(PendingLANIsolationRequest request);

// The isolation a Hard Kill lift loads once the blackout is gone (absent: leave the main ruleset
// as it is). Called with the pf lock held.
//  - An engage request is the newest wish and wins over the record. It is put back when the
//    helper's isolation-suspended ruleset is still live, and also when it was never loaded
//    (asked for while Hard Kill owned pf: no record, or a record of other parameters) — an
//    engage replaces any main ruleset. One that was loaded once and whose ruleset something
//    else has replaced since is not forced back: the record's ownership rule holds.
//  - After a disengage request nothing is put back: the isolation-suspended ruleset that stays
//    holds no isolation rule, and its record lets a later disengage load the stock ruleset.
//  - With no request in this process (the helper restarted), the record decides alone:
//    isolationToRestore.
std::optional<LANIsolationParams> isolationToPutBackAfterLift();

// Back to the state of a fresh process, for in-process tests.
void resetLANIsolationProcessState();

}  // namespace ulvex::pf
