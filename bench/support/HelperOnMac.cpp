#include "support/HelperOnMac.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/paths.h"
#include "support/DyingProcessGroup.h"
#include "support/InstalledCopy.h"
#include "support/Launch.h"
#include "support/TestPaths.h"

namespace ulvex::bench {

using Clock = std::chrono::steady_clock;

pid_t diesWithProgram() {
    static testing::DyingProcessGroup group;
    return group.id();
}

pid_t spawnProgram(const std::vector<std::string>& command, int stderrFd, int stdoutFd,
                   pid_t processGroup) {
    testing::LaunchSpec spec{.command = command, .processGroup = processGroup};
    if (stdoutFd >= 0) spec.stdoutFd = stdoutFd;
    if (stderrFd >= 0) spec.stderrFd = stderrFd;
    return testing::launch(spec);
}

int runToEnd(const std::vector<std::string>& command, int stdoutFd) {
    return testing::waitToEnd(spawnProgram(command, -1, stdoutFd));
}

pid_t HelperOnMac::start(const std::string& root, Clock::duration& took) {
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return -1;
    auto begin = Clock::now();
    pid_t pid = spawnProgram({testing::buildPath("ulvex-helper"), "--system-root", root},
                             pipeEnds[1], -1, diesWithProgram());
    close(pipeEnds[1]);
    std::string seen;
    char buffer[4096];
    while (seen.find("Listener resumed on") == std::string::npos) {
        ssize_t n = read(pipeEnds[0], buffer, sizeof(buffer));
        if (n <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    took = Clock::now() - begin;
    // Keep draining the log so the helper never blocks on a full pipe.
    std::thread([fd = pipeEnds[0]] {
        char sink[4096];
        while (read(fd, sink, sizeof(sink)) > 0) {
        }
        close(fd);
    }).detach();
    return pid;
}

HelperOnMac::HelperOnMac() {
    root = installedRoot();
    if (root.empty()) {
        error = "not running from an installed copy";
        return;
    }
    std::string ctl = root + "/Applications/ulvexctl";
    std::error_code ec;
    std::filesystem::copy_file(testing::buildPath("ulvexctl"), ctl,
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec || runToEnd({testing::buildPath("ulvex-sim"), "sign", root, ctl}) != 0) {
        error = "ulvex-sim sign failed";
        return;
    }
    if (auto set = platform::paths::setSystemRoot(root); !set) {
        error = set.error().message;
        return;
    }
    pid = start(root, startup);
    if (pid < 0) error = "cannot start ulvex-helper";
}

HelperOnMac::~HelperOnMac() {
    if (pid > 0) {
        kill(pid, SIGTERM);
        testing::waitToEnd(pid);
    }
    removeInstalledMac();
}

std::optional<client::HelperClient> connectOrSkip(const HelperOnMac& helper,
                                                  benchmark::State& state) {
    if (!helper.error.empty()) {
        state.SkipWithError(helper.error.c_str());
        return std::nullopt;
    }
    auto connected = client::HelperClient::connect();
    if (!connected) {
        state.SkipWithError("cannot connect");
        return std::nullopt;
    }
    return std::move(*connected);
}

HelperOnMac& programHelper() {
    static HelperOnMac instance;
    return instance;
}

}  // namespace ulvex::bench
