#include "platform/client_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "support/PrivateTree.h"

namespace ulvex::platform::client_guard {
namespace {

// The child's exit status.
template <typename Body>
int inChild(Body body) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Every way into a new program image fails with EPERM, on the thread that forbade it and on one
// that was already running: by path, by a directory descriptor and a name, by the program's own
// descriptor (fexecve), and through the C library's spawn.
TEST(ClientGuard, AfterForbiddingExecNoProgramRuns) {
    char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
    char* const envp[] = {nullptr};
    constexpr int refused = 42;                           // a program that did run ends 0
    using Attempt = int (*)(char* const*, char* const*);  // -1 and errno, or the spawn's error
    struct Case {
        const char* how;
        Attempt attempt;
    };
    const Case cases[] = {
        {"execv", [](char* const* a, char* const*) { return ::execv(a[0], a); }},
        {"execveat by path",
         [](char* const* a, char* const* e) {
             return static_cast<int>(::syscall(SYS_execveat, AT_FDCWD, a[0], a, e, 0));
         }},
        {"execveat by directory and name",
         [](char* const* a, char* const* e) {
             int bin = ::open("/bin", O_PATH | O_DIRECTORY | O_CLOEXEC);
             return static_cast<int>(::syscall(SYS_execveat, bin, "true", a, e, 0));
         }},
        {"fexecve",
         [](char* const* a, char* const* e) {
             int program = ::open(a[0], O_RDONLY | O_CLOEXEC);
             return ::fexecve(program, a, e);
         }},
        {"execveat of an empty path",
         [](char* const* a, char* const* e) {
             int program = ::open(a[0], O_PATH | O_CLOEXEC);
             return static_cast<int>(::syscall(SYS_execveat, program, "", a, e, AT_EMPTY_PATH));
         }},
        {"posix_spawn",
         [](char* const* a, char* const* e) {
             pid_t pid = -1;
             errno = ::posix_spawn(&pid, a[0], nullptr, nullptr, a, e);
             if (errno == 0) ::waitpid(pid, nullptr, 0);
             return errno == 0 ? 0 : -1;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        for (bool otherThread : {false, true}) {
            SCOPED_TRACE(otherThread ? "a thread started before" : "the same thread");
            EXPECT_EQ(inChild([&] {
                          int result = 0, error = 0;
                          std::atomic<bool> forbidden = false;
                          std::thread other;
                          if (otherThread) {
                              other = std::thread([&] {
                                  while (!forbidden)
                                      std::this_thread::yield();
                                  result = c.attempt(argv, envp);
                                  error = errno;
                              });
                          }
                          if (!forbidExec()) return 1;
                          forbidden = true;
                          if (otherThread) {
                              other.join();
                          } else {
                              result = c.attempt(argv, envp);
                              error = errno;
                          }
                          return result == -1 && error == EPERM ? refused : 2;
                      }),
                      refused);
        }
    }
}

TEST(ClientGuard, AStandardStreamConnectedToTheSocketIsFound) {
    testing::PrivateTree tree("client-guard");
    ASSERT_FALSE(tree.path().empty()) << tree.error();
    const std::string& dir = tree.path();
    const std::string path = dir + "/service.socket";
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 16), 0);  // none is accepted
    // 0: the connection on that stream was found; 1: none was.
    auto connectedOn = [&](const std::string& named, int stream) {
        return inChild([&] {
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 3;
            // The other streams are sockets too, but of a pair with no name.
            int pair[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 4;
            for (int other = 0; other < 3; ++other)
                ::dup2(pair[0], other);
            ::dup2(fd, stream);
            auto found = standardDescriptorConnectedTo(named);
            return found == stream ? 0 : found ? 2 : 1;
        });
    };
    for (int stream : {0, 1, 2}) {
        SCOPED_TRACE(stream);
        EXPECT_EQ(connectedOn(path, stream), 0);
        EXPECT_EQ(connectedOn(dir + "/./service.socket", stream), 0)
            << "the same file, spelled otherwise";
        EXPECT_EQ(connectedOn(dir + "/other.socket", stream), 1);
    }
    EXPECT_FALSE(standardDescriptorConnectedTo(path)) << "this process's streams are not";
    ::close(listener);
}

}  // namespace
}  // namespace ulvex::platform::client_guard
