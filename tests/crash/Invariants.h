#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CrashMac.h"
#include "Operations.h"

// What must hold once the helper, killed in the middle of an operation, has started again: every
// pf reference it took is recorded or handed back; "engaged" is never replied without a
// standing, proven cut; the reboot marker is on disk exactly when a cut is to be restored; a
// later lift ends proven; LAN isolation can be disengaged again; no record is torn or half
// written; nothing a user owns is gone but what the uninstall names. Each violation is one line.
namespace ulvex::crash {

// Records in the state directory that cannot be read whole (or a temporary of one left over).
std::vector<std::string> tornRecords(const CrashMac& mac);

// One crash and what the test saw of it.
struct Crash {
    const Operation& operation;
    bool rebooted = false;
    std::set<std::string> filesBefore;  // userFiles() before the operation began
    std::string replied;  // what the killed request printed (a reply came first, or nothing)
};

// Checking lifts any blackout and disengages LAN isolation.
std::vector<std::string> violationsAfterRestart(CrashMac& mac, const Crash& crash);

}  // namespace ulvex::crash
