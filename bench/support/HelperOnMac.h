#pragma once

#include <sys/types.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "UlvexClient.h"

// A helper on its own simulated Mac for a benchmark program. The helper admits only the installed
// client, so the program runs from an installed copy of itself (its main() begins with
// bench::runFromInstalledCopy, support/InstalledCopy.h) and the helper serves that Mac.
namespace ulvex::bench {

// posix_spawn of an absolute path; standard error and output to the descriptors when given, in
// `processGroup` when given. The pid, or -1.
pid_t spawnProgram(const std::vector<std::string>& command, int stderrFd = -1, int stdoutFd = -1,
                   pid_t processGroup = 0);
// A process group that dies with this program, SIGKILL included (tests/support/
// DyingProcessGroup.h): every helper and hostile load a benchmark starts is in it.
pid_t diesWithProgram();
// The exit status, or -1.
int runToEnd(const std::vector<std::string>& command, int stdoutFd = -1);

struct HelperOnMac {
    std::string root;
    pid_t pid = -1;
    std::chrono::steady_clock::duration startup{};
    std::string error;  // why there is no helper

    // Starts ulvex-helper on `root` and returns once it logged that it listens.
    static pid_t start(const std::string& root, std::chrono::steady_clock::duration& took);

    // The Mac this program's installed copy runs in, with ulvexctl installed beside it as
    // ROOT/Applications/ulvexctl, the helper started, and the system root of this process set
    // to the Mac.
    HelperOnMac();
    ~HelperOnMac();  // ends the helper and removes its Mac
    HelperOnMac(const HelperOnMac&) = delete;
    HelperOnMac& operator=(const HelperOnMac&) = delete;
};

// The program's one helper, started at the first call (a benchmark program times one Mac).
HelperOnMac& programHelper();

// A client connected to the helper, or absent once the benchmark was told why there is none.
std::optional<client::HelperClient> connectOrSkip(const HelperOnMac& helper,
                                                  benchmark::State& state);

}  // namespace ulvex::bench
