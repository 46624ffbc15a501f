#pragma once

#include <sys/types.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "UlvexClient.h"

// A helper on its own simulated Mac for a benchmark program, which is signed as the product's
// client so that the helper admits it.
namespace ulvex::bench {

// posix_spawn of an absolute path; standard error to `stderrFd` when given. The pid, or -1.
pid_t spawnProgram(const std::vector<std::string>& command, int stderrFd = -1);
// The exit status, or -1.
int runToEnd(const std::vector<std::string>& command);

struct HelperOnMac {
    std::string root;
    pid_t pid = -1;
    std::chrono::steady_clock::duration startup{};
    std::string error;  // why there is no helper

    // Starts ulvex-helper on `root` and returns once it logged that it listens.
    static pid_t start(const std::string& root, std::chrono::steady_clock::duration& took);

    // A fresh Mac in /tmp/ulvex-NAME-XXXXXX, this program signed, the helper started, and the
    // system root of this process set to the Mac.
    explicit HelperOnMac(const std::string& name);
    ~HelperOnMac();  // ends the helper and removes its Mac
    HelperOnMac(const HelperOnMac&) = delete;
    HelperOnMac& operator=(const HelperOnMac&) = delete;
};

// A client connected to the helper, or absent once the benchmark was told why there is none.
std::optional<client::HelperClient> connectOrSkip(const HelperOnMac& helper,
                                                  benchmark::State& state);

}  // namespace ulvex::bench
