#include "support/Launch.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace ulvex::testing {
namespace {

std::vector<char*> pointersTo(std::vector<std::string>& words) {
    std::vector<char*> pointers;
    for (auto& word : words)
        pointers.push_back(word.data());
    pointers.push_back(nullptr);
    return pointers;
}

int exitCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// An account to drop to needs setgroups and setresuid between fork and exec; only
// async-signal-safe calls run in the child.
pid_t forkAndExec(const LaunchSpec& spec, char* const* argv, char* const* envp) {
    const int streams[3] = {spec.stdinFd, spec.stdoutFd, spec.stderrFd};
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return -1;
    const uid_t uid = spec.uid.value_or(0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (int target = 0; target < 3; ++target) {
            const int from = streams[target] == discardedStream ? null : streams[target];
            if (from >= 0 && ::dup2(from, target) < 0) ::_exit(127);
        }
        if (spec.inheritFd >= 0) ::fcntl(spec.inheritFd, F_SETFD, 0);
        if (spec.processGroup > 0 && ::setpgid(0, spec.processGroup) != 0) ::_exit(125);
        if (spec.uid && (::setgroups(spec.groups.size(), spec.groups.data()) != 0 ||
                         ::setresgid(20, 20, 20) != 0 || ::setresuid(uid, uid, uid) != 0))
            ::_exit(126);
        ::execve(argv[0], argv, envp);
        ::_exit(127);
    }
    ::close(null);
    return pid;
}

pid_t spawn(const LaunchSpec& spec, char* const* argv, char* const* envp) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int streams[3] = {spec.stdinFd, spec.stdoutFd, spec.stderrFd};
    for (int target = 0; target < 3; ++target) {
        if (streams[target] == discardedStream)
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                             target == 0 ? O_RDONLY : O_WRONLY, 0);
        else if (streams[target] >= 0)
            posix_spawn_file_actions_adddup2(&actions, streams[target], target);
    }
    // A dup2 onto itself clears close-on-exec.
    if (spec.inheritFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, spec.inheritFd, spec.inheritFd);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (spec.processGroup > 0) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, spec.processGroup);
    }
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &actions, &attributes, argv, envp) != 0) pid = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

}  // namespace

pid_t launch(const LaunchSpec& spec) {
    if (spec.command.empty()) return -1;
    std::vector<std::string> words = spec.command;
    auto argv = pointersTo(words);
    std::vector<std::string> environment;
    std::vector<char*> envp;
    if (spec.environment) {
        environment = *spec.environment;
        envp = pointersTo(environment);
    }
    char* const* env = spec.environment ? envp.data() : environ;
    return spec.uid ? forkAndExec(spec, argv.data(), env) : spawn(spec, argv.data(), env);
}

int waitToEnd(pid_t pid) {
    if (pid < 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return exitCode(status);
}

std::optional<int> waitWithin(pid_t pid, std::chrono::milliseconds timeout) {
    if (pid < 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Woken when it ends; polled where pidfd_open is missing.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    std::optional<int> code;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            code = exitCode(status);
            break;
        }
        if (done < 0 && errno != EINTR) {
            code = -1;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (pidfd >= 0) {
            pollfd wake{pidfd, POLLIN, 0};
            ::poll(&wake, 1, static_cast<int>(left.count()));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    return code;
}

int runToEnd(const LaunchSpec& spec) {
    return waitToEnd(launch(spec));
}

}  // namespace ulvex::testing
