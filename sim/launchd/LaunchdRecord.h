#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/expected.h"

// What `ulvex-sim launchd` tells `launchctl` about the service it holds ("launchd" record).
namespace ulvex::sim {

inline constexpr const char* launchdFacility = "launchd";

struct LaunchdRecord {
    std::string label;
    pid_t pid = -1;  // the launchd process
    bool loaded = false;
    bool down = false;  // between a reboot's shutdown and the boot after it: no socket
};

[[nodiscard]] Expected<void> writeLaunchdRecord(const std::string& root,
                                                const LaunchdRecord& record);
std::optional<LaunchdRecord> readLaunchdRecord(const std::string& root);

}  // namespace ulvex::sim

// One `ulvex-sim launchd` serves a simulated Mac: it holds an flock on
// ROOT/private/var/sim/launchd.serving, with its pid inside, for as long as it runs.
namespace ulvex::sim {

// Whether this process took the lock: either it holds it, or another launchd does.
struct ServingLock {
    int fd = -1;        // held: the locked descriptor (close-on-exec), kept open to keep the lock
    pid_t holder = -1;  // not held: the launchd that serves the Mac (0 when it has not said yet)
};
// The lock's verdict, or why it could not be tried.
Expected<ServingLock> takeServingLock(const std::string& root);

// The launchd serving ROOT, if one does.
std::optional<pid_t> servingLaunchd(const std::string& root);

}  // namespace ulvex::sim
