#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pf/HardKillState.h"
#include "pf/Notes.h"
#include "platform/log.h"
#include "platform/scoped_override.h"

// Removing the helper from the machine, and ending it. The protocol methods, uninstallSelf and
// selfTerminate, are instance methods of HelperService (defined in Uninstall.cpp); these are the
// class-level steps of the uninstall, which never leaves a blackout behind.
namespace ulvex::maintenance {

// The steps append what they have to say to `lines`, which the uninstall logs with its reply.
// Claims pf against new engages, under the pf lock: true when this call set the claim, false
// when it was already set, absent when the lock could not be taken.
[[nodiscard]] std::optional<bool> claimUninstall(pf::Notes& lines);
// Gives the claim up, under the pf lock.
[[nodiscard]] pf::HardKillState::ClaimRelease abandonUninstall(pf::Notes& lines);

// Hands back the helper's recorded pf references before its files go. True when one of them is
// stranded (could not be handed back); the uninstall goes on all the same.
[[nodiscard]] bool returnPFReferenceBeforeUninstall(pf::Notes& lines);

// Starts the program on its own, neither waited for nor connected to the helper's streams.
// Whether it was launched; a failure is logged through `log`.
[[nodiscard]] bool spawnDetached(const std::string& path, const std::vector<std::string>& arguments,
                                 const platform::log::Logger& log);

namespace testing {
// How the helper ends its own process (std::_Exit by default: every record is written when it
// changes, so there is nothing to save, and no other thread must see statics torn down). A test
// replaces it to watch the exit instead, and forgets any uninstall that completed before. Returns
// the one it replaced.
using ProcessExit = std::function<void(int status)>;
ProcessExit setProcessExit(ProcessExit exit);
// The exit for a scope: the one it replaced is back when the guard goes.
inline platform::ScopedOverride<ProcessExit> scopedProcessExit(ProcessExit exit) {
    return {setProcessExit, std::move(exit)};
}
}  // namespace testing

}  // namespace ulvex::maintenance
