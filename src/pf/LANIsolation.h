#pragma once

#include <optional>
#include <string>

#include "pf/LANIsolationParams.h"
#include "pf/Notes.h"
#include "platform/expected.h"

// Files and process state; carryOutHeldBackDisengage and settleLANIsolationAfterBlackout ask pf.
// LAN isolation as the client asks for it. The method itself, setLANIsolation, is an instance
// method of HelperService (defined in SetLANIsolation.cpp); this is the state it leaves for the
// Hard Kill lift (LANIsolationRequest.cpp).
namespace ulvex::pf {

// The LAN isolation request a Hard Kill residue held back: an engage asked for while Hard Kill
// owned pf, or a disengage asked for while a residue stood (which changes nothing then, and the
// lift must still know that the client's last word was "off"). A request that was carried out,
// or whose own load failed, is not kept. Written under the pf lock, and mirrored on disk until
// the lift settles it, so a restart of the helper within the boot does not forget it.
struct PendingLANIsolationRequest {
    enum class Case { none, engage, disengage };
    Case kind = Case::none;
    LANIsolationParams params;  // engage only

    bool operator==(const PendingLANIsolationRequest&) const = default;
};

PendingLANIsolationRequest pendingLANIsolationRequest();
// In this process only.
void setPendingLANIsolationRequest(PendingLANIsolationRequest request);
// Held back: written to disk, then kept in this process. When it cannot be written nothing
// changes — the request held back before stays, here and on disk — and the error names the file
// and errno.
[[nodiscard]] Expected<void> holdBackLANIsolationRequest(PendingLANIsolationRequest request);
// No request held back any more, here or on disk. Returns what failed, for the caller to log.
[[nodiscard]] Notes forgetLANIsolationRequest();
// A held-back request is on disk.
[[nodiscard]] Expected<bool> lanIsolationRequestOnDisk();
// At start, with the pf lock held: the request held back before the helper restarted. One from
// before the boot (pf has started afresh since), or one that cannot be decoded, is removed. One
// that cannot be read stays on disk, and the lift reads it again before it settles anything.
[[nodiscard]] Expected<void> takeUpHeldBackLANIsolationRequest(Notes& notes);

// The isolation a Hard Kill lift loads once the blackout is gone (absent: leave the main ruleset
// as it is). Called with the pf lock held.
//  - A held-back engage is the newest wish and wins over the record: it was never loaded, and
//    an engage replaces any main ruleset.
//  - After a held-back disengage nothing is put back (carryOutHeldBackDisengage does the rest).
//  - With no held-back request, the record decides alone: isolationToRestore.
[[nodiscard]] Expected<std::optional<LANIsolationParams>> isolationToPutBackAfterLift();

// After a lift, with a held-back disengage: what that disengage would have done without the
// residue. The helper's own main ruleset, still live as recorded, gives way to "/etc/pf.conf" and
// the record goes; a ruleset something else has loaded since is left alone and only the record
// goes. False when it could not be done (pf did not answer, the stock load failed): the request
// then stays held back. What it did is appended to `notes`.
[[nodiscard]] bool carryOutHeldBackDisengage(Notes& notes);

// After the blackout is gone (a lift, the unwind of a cut-short one): carries out the held-back
// request, or puts back the suspended isolation, and forgets the request once settled. The
// error of a load that failed, if any. `restored` names the isolation loaded, if any; what else
// it has to say is appended to `notes`.
[[nodiscard]] Expected<void> settleLANIsolationAfterBlackout(
    std::optional<LANIsolationParams>& restored, Notes& notes);

// Back to the state of a fresh process, for in-process tests.
void resetLANIsolationProcessState();

}  // namespace ulvex::pf
