#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "platform/paths.h"
#include "support/PrivateTree.h"
#include "support/ProcessWatch.h"
#include "support/TestPaths.h"

namespace ulvex::platform::process {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using ulvex::testing::processGone;

class ProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tree_ = ulvex::testing::privateSystemRoot("process"));
        root_ = tree_->path();
        std::filesystem::create_directories(root_ / "bin");
        std::filesystem::create_symlink(ulvex::testing::testProgram("child"), root_ / "bin/child");
    }
    void TearDown() override { tree_.reset(); }

    Child start(std::vector<std::string> arguments, std::optional<std::string> input = {}) {
        auto spawned = spawn(SpawnOptions{"/bin/child", std::move(arguments), std::move(input)});
        if (!spawned) {
            ADD_FAILURE() << spawned.error().message;
            std::abort();
        }
        return std::move(*spawned);
    }

    std::unique_ptr<ulvex::testing::PrivateTree> tree_;
    std::filesystem::path root_;
};

TEST_F(ProcessTest, ChildInheritsOnlyTheStandardStreams) {
    // fopen leaves its descriptor inheritable: the spawn itself must keep it from the child.
    FILE* leaky = std::fopen("/dev/null", "r");
    ASSERT_NE(leaky, nullptr);
    auto child = start({"fds"}, std::string());
    auto out = child.takeStdout().readToEnd();
    std::fclose(leaky);
    ASSERT_TRUE(child.reap().has_value());
    EXPECT_EQ(out, "0 1 2");
}

TEST_F(ProcessTest, ArgvZeroIsTheMappedPathSoASimulatedToolFindsItsRoot) {
    auto child = start({"argv0", "out: and an argument with spaces"});
    EXPECT_EQ(child.takeStdout().readToEnd(),
              (root_ / "bin/child").string() + " and an argument with spaces");
    child.reap();
}

TEST_F(ProcessTest, WaitWakesOnExitAndHonoursTheDeadline) {
    auto quick = start({"sleep:100", "exit:7"});
    auto begin = Clock::now();
    EXPECT_TRUE(quick.waitUntil(Clock::now() + 30s));
    EXPECT_LT(Clock::now() - begin, 10s);  // woken by the exit, not the deadline
    EXPECT_FALSE(quick.isRunning());
    auto status = quick.reap();
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(std::holds_alternative<Exited>(*status));
    EXPECT_EQ(std::get<Exited>(*status).status, 7);

    auto slow = start({"sleep:20000"});
    begin = Clock::now();
    EXPECT_FALSE(slow.waitUntil(Clock::now() + 200ms));
    EXPECT_GE(Clock::now() - begin, 200ms);
    EXPECT_TRUE(slow.isRunning());
    EXPECT_TRUE(slow.sendSignal(Signal::kill));
    EXPECT_TRUE(slow.waitUntil(Clock::now() + 30s));
    status = slow.reap();
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(std::holds_alternative<Signaled>(*status));
    EXPECT_EQ(std::get<Signaled>(*status).signal, 9);
    EXPECT_FALSE(slow.sendSignal(Signal::terminate));  // reaped: nothing to signal
}

TEST_F(ProcessTest, TheWaitsCaptureTheStreamsTheChildStillHolds) {
    auto child = start({"out:to out", "err:to err"});
    EXPECT_TRUE(child.waitUntil(Clock::now() + 30s));
    EXPECT_TRUE(child.drainUntil(Clock::now() + 30s));
    EXPECT_EQ(child.capturedStdout(), "to out");
    EXPECT_EQ(child.capturedStderr(), "to err");
    ASSERT_TRUE(child.reap().has_value());

    // A taken pipe is the caller's; a pipe a descendant holds open has no end within the wait.
    auto held = start({"out:early", "err:kept", "hold:3000"});
    auto taken = held.takeStderr();
    EXPECT_TRUE(held.waitUntil(Clock::now() + 30s));
    auto begin = Clock::now();
    EXPECT_FALSE(held.drainUntil(Clock::now() + 200ms));
    EXPECT_GE(Clock::now() - begin, 200ms);
    EXPECT_EQ(held.capturedStdout(), std::nullopt);
    EXPECT_EQ(held.capturedStderr(), std::nullopt);
    EXPECT_EQ(taken.readToEnd(), "kept");
    held.reap();
}

TEST_F(ProcessTest, AbandonedOrDroppedChildrenAreReapedWhenTheyEnd) {
    int abandonedPid = 0, droppedPid = 0;
    {
        auto abandoned = start({"sleep:200"});
        abandonedPid = abandoned.pid();
        abandoned.abandon();
        auto dropped = start({"sleep:100"});
        droppedPid = dropped.pid();
    }
    EXPECT_TRUE(processGone(abandonedPid, 10s));
    EXPECT_TRUE(processGone(droppedPid, 10s));
}

TEST_F(ProcessTest, DetachedChildRunsInItsOwnSessionAndLeavesNoZombie) {
    std::string record = (root_ / "session").string();
    ASSERT_TRUE(spawnDetached("/bin/child", {"session:" + record}));
    std::string line;
    for (auto until = Clock::now() + 10s; Clock::now() < until && line.empty();) {
        std::getline(std::ifstream(record), line);
        if (line.empty()) std::this_thread::sleep_for(10ms);
    }
    std::istringstream fields(line);
    int pid = 0, session = 0;
    fields >> pid >> session;
    ASSERT_GT(pid, 0);
    EXPECT_EQ(session, pid);
    EXPECT_TRUE(processGone(pid, 10s));

    auto missing = spawnDetached("/bin/missing", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory");
}

// Detached (the uninstall's bootout outlives the helper), the child gets the standard streams the
// helper has and nothing else, not even a descriptor a library left inheritable.
TEST_F(ProcessTest, DetachedChildInheritsOnlyTheStandardStreams) {
    std::string expected;
    for (int fd = 0; fd < 3; ++fd)
        if (::fcntl(fd, F_GETFD) != -1)
            expected += (expected.empty() ? "" : " ") + std::to_string(fd);
    FILE* leaky = std::fopen("/dev/null", "r");
    ASSERT_NE(leaky, nullptr);
    ASSERT_EQ(::fcntl(::fileno(leaky), F_GETFD) & FD_CLOEXEC, 0);
    const std::string record = (root_ / "fds").string();
    auto spawned = spawnDetached("/bin/child", {"fdsto:" + record});
    std::fclose(leaky);
    ASSERT_TRUE(spawned);
    std::string line;
    for (auto until = Clock::now() + 10s; Clock::now() < until && !std::filesystem::exists(record);)
        std::this_thread::sleep_for(10ms);
    std::getline(std::ifstream(record), line);
    EXPECT_EQ(line, expected);
}

TEST(ProcessWithoutRoot, NothingRunsUntilASystemRootIsSet) {
    // A fresh process (the threadsafe style re-runs only this test), so no root is set yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string host = ulvex::testing::testProgram("true");
    EXPECT_EXIT(
        {
            auto spawned = spawn(SpawnOptions{host, {}, std::nullopt});
            bool refused = !spawned &&
                           spawned.error().message ==
                               "no system root is set, so there is no simulated Mac to run tools "
                               "from" &&
                           !spawnDetached(host, {});
            std::exit(refused ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ulvex::platform::process
