#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "CrashMac.h"

// The seven operations whose every tool run is a crash point: each brings a fresh Mac to where it
// begins, then is one client request — or, for the re-apply, the helper's own start.
namespace ulvex::crash {

struct Operation {
    std::string name;
    // Leaves the Mac (its daemon running) where the operation begins; why it could not, else
    // absent.
    std::function<std::optional<std::string>(CrashMac&)> arrange;
    // The request's ulvexctl arguments; empty: the operation is the helper's start.
    std::vector<std::string> request;
    // The paths the operation may remove (the uninstall's own).
    std::vector<std::string> removes;
    // LAN isolation is in force when it begins and must be again once no blackout stands.
    bool isolated = false;
    // LAN isolation was switched off while the blackout stood: it must not come back.
    bool isolationTurnedOff = false;
};

const std::vector<Operation>& operations();
// For test names and messages.
void PrintTo(const Operation& operation, std::ostream* out);

// The operation under way, begun on an arranged Mac.
struct Begun {
    Request request;         // the client, when the operation is a request
    std::size_t starts = 0;  // helper starts in the launchd log before it
};
Begun begin(CrashMac& mac, const Operation& operation);
// Waits for an operation that nothing holds to end (its tail after the reply included); the
// request's output, or absent when it did not end.
std::optional<std::string> finish(CrashMac& mac, const Operation& operation, Begun& begun);

}  // namespace ulvex::crash
