#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// The one way test and bench support start a program. The caller opens the descriptors it hands
// over (close-on-exec, so no other child keeps them); the child gets them at 0, 1 and 2 and
// nothing else of this process but `inheritFd`.
namespace ulvex::testing {

// A standard stream of the child: a descriptor of this process, or one of these.
constexpr int inheritedStream = -1;  // the same stream as this process's
constexpr int discardedStream = -2;  // /dev/null

struct LaunchSpec {
    std::vector<std::string> command{};                     // an absolute path, then its arguments
    std::optional<std::vector<std::string>> environment{};  // "NAME=VALUE"s; absent: this process's
    int stdinFd = inheritedStream;
    int stdoutFd = inheritedStream;
    int stderrFd = inheritedStream;
    int inheritFd = -1;      // one more descriptor the child keeps open, at the same number
    pid_t processGroup = 0;  // the group it joins (to die with a fixture); 0: this process's
    // Dropped to before exec: this uid, gid 20, and these supplementary groups.
    std::optional<uid_t> uid{};
    std::vector<gid_t> groups{};
};

// The child's pid, or -1 when it could not be started. A child that cannot join its group or
// drop to its account exits 125 or 126, one whose exec fails 127.
pid_t launch(const LaunchSpec& spec);

// Its exit status, 128 + N when signal N ended it; -1 when it cannot be waited for.
int waitToEnd(pid_t pid);
// The same within `timeout`; absent while it still runs then (it is not reaped).
std::optional<int> waitWithin(pid_t pid, std::chrono::milliseconds timeout);

// launch then waitToEnd; -1 when it could not be started.
int runToEnd(const LaunchSpec& spec);

}  // namespace ulvex::testing
