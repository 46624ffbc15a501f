#include "platform/client_guard.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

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

TEST(ClientGuard, AfterForbiddingExecNoProgramRuns) {
    EXPECT_EQ(inChild([] {
                  if (forbidExec()) return 1;
                  char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
                  ::execv(argv[0], argv);
                  return errno == EPERM ? 0 : 2;
              }),
              0);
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
    ASSERT_EQ(::listen(listener, 4), 0);
    // 0: the connection on that stream was found; 1: none was; the stream is 1.
    auto connectedOn = [&](const std::string& named) {
        return inChild([&] {
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 3;
            ::dup2(fd, 1);
            auto found = standardDescriptorConnectedTo(named);
            return found == 1 ? 0 : found ? 2 : 1;
        });
    };
    EXPECT_EQ(connectedOn(path), 0);
    EXPECT_EQ(connectedOn(dir + "/./service.socket"), 0) << "the same file, spelled otherwise";
    EXPECT_EQ(connectedOn(dir + "/other.socket"), 1);
    EXPECT_FALSE(standardDescriptorConnectedTo(path)) << "this process's streams are not";
    ::close(listener);
}

}  // namespace
}  // namespace ulvex::platform::client_guard
