#include "support/Launch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/DyingProcessGroup.h"
#include "support/TestPaths.h"

namespace ulvex::testing {
namespace {

using namespace std::chrono_literals;

// The descriptors a line of numbers names.
std::set<int> descriptorsFrom(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    std::set<int> open;
    std::istringstream words(line);
    for (int number = 0; words >> number;)
        open.insert(number);
    return open;
}

// Both ways a child starts (spawned, or forked to drop to an account) hand it its streams and
// the one descriptor it is given, none the test opened, and put it in the group it joins (what
// this process itself inherited passes on as it always has).
TEST(Launch, TheChildHoldsOnlyWhatItIsGivenAndJoinsItsGroup) {
    DyingProcessGroup group;
    ASSERT_GT(group.id(), 0);
    for (const auto account : {std::optional<uid_t>(), std::optional<uid_t>(::geteuid())}) {
        SCOPED_TRACE(account ? "forked" : "spawned");
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        const int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(other, 0);
        const pid_t pid = launch({.command = {testProgram("child"), "fds", "out:\n", "sleep:10000"},
                                  .stdinFd = discardedStream,
                                  .stdoutFd = out[1],
                                  .stderrFd = discardedStream,
                                  .inheritFd = kept,
                                  .processGroup = group.id(),
                                  .uid = account});
        ASSERT_GT(pid, 0);
        ::close(out[1]);
        const auto open = descriptorsFrom(out[0]);
        for (int fd : {0, 1, 2, kept})
            EXPECT_TRUE(open.contains(fd)) << fd;
        for (int fd : {out[0], out[1], other})
            EXPECT_FALSE(open.contains(fd)) << fd;
        EXPECT_EQ(::getpgid(pid), group.id());
        ::kill(pid, SIGKILL);
        EXPECT_EQ(waitWithin(pid, 5s), 128 + SIGKILL);
        for (int fd : {out[0], kept, other})
            ::close(fd);
    }
}

TEST(Launch, WhatCannotStartOrDidNotEndIsSaid) {
    EXPECT_EQ(launch({.command = {"/nonexistent/program"}}), -1);
    EXPECT_EQ(launch({}), -1);
    // A forked child whose exec fails ends 127.
    EXPECT_EQ(runToEnd({.command = {"/nonexistent/program"}, .uid = ::geteuid()}), 127);
    const pid_t pid = launch({.command = {testProgram("child"), "sleep:10000"}});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(waitWithin(pid, 50ms), std::nullopt);
    ::kill(pid, SIGKILL);
    EXPECT_EQ(waitToEnd(pid), 128 + SIGKILL);
}

}  // namespace
}  // namespace ulvex::testing
