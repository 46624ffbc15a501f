#include "support/HelperOnMac.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/paths.h"
#include "support/DyingProcessGroup.h"
#include "support/InstalledCopy.h"
#include "support/TestPaths.h"

extern char** environ;

namespace ulvex::bench {

using Clock = std::chrono::steady_clock;

pid_t diesWithProgram() {
    static testing::DyingProcessGroup group;
    return group.id();
}

pid_t spawnProgram(const std::vector<std::string>& command, int stderrFd, int stdoutFd,
                   pid_t processGroup) {
    std::vector<char*> argv;
    for (const auto& a : command)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stderrFd >= 0) posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
    if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (processGroup > 0) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, processGroup);
    }
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int runToEnd(const std::vector<std::string>& command, int stdoutFd) {
    pid_t pid = spawnProgram(command, -1, stdoutFd);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
    if (auto refused = platform::paths::setSystemRoot(root)) {
        error = *refused;
        return;
    }
    pid = start(root, startup);
    if (pid < 0) error = "cannot start ulvex-helper";
}

HelperOnMac::~HelperOnMac() {
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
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

}  // namespace ulvex::bench
