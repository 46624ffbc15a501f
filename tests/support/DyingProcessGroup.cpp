#include "support/DyingProcessGroup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace ulvex::testing {
namespace {

// In the forked watcher: only async-signal-safe calls.
[[noreturn]] void watch(int readEnd) {
    ::setpgid(0, 0);
    // Signals aimed at the group (a terminal's, a test's) must not end the watcher first.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
        ::sigaction(number, &ignore, nullptr);
    // Nothing of the test stays open here: no lock, no socket, no pipe another end waits on.
    if (::dup2(readEnd, 0) != 0) ::_exit(1);
    if (::syscall(SYS_close_range, 1U, ~0U, 0U) != 0) {
        for (int fd = 1; fd < 65536; ++fd)
            ::close(fd);
    }
    for (char byte;;) {
        const ssize_t n = ::read(0, &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    ::kill(0, SIGKILL);  // the watcher too, last
    ::_exit(0);
}

}  // namespace

DyingProcessGroup::DyingProcessGroup() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    const pid_t pid = ::fork();
    if (pid == 0) watch(ends[0]);
    ::close(ends[0]);
    if (pid < 0) {
        ::close(ends[1]);
        return;
    }
    // Also here, so that a child started right away can join it whichever runs first.
    ::setpgid(pid, pid);
    watcher_ = pid;
    keepAlive_ = ends[1];
}

DyingProcessGroup::~DyingProcessGroup() {
    if (keepAlive_ >= 0) ::close(keepAlive_);
    if (watcher_ > 0) {
        while (::waitpid(watcher_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace ulvex::testing
