#include "service/BoundedProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "platform/scoped_override.h"
#include "support/PrivateTree.h"
#include "support/ProcessWatch.h"
#include "support/TestPaths.h"

namespace ulvex {
namespace {

using namespace std::chrono_literals;
using platform::process::Signal;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

using ulvex::testing::processGone;

// A system root whose "/bin/child" is the test child and "/bin/plain" a file that cannot run.
// Elapsed-time bounds are loose on the upper side: they tell a wait that ends on time from one
// that waits out another grace or the drain wait, not how fast the machine is.
// Every signal the runner sends is recorded (and, when asked, SIGKILL is swallowed).
class BoundedProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tree_ = ulvex::testing::privateSystemRoot("bounded"));
        root_ = tree_->path();
        std::filesystem::create_directories(root_ / "bin");
        std::filesystem::create_symlink(testing::testProgram("child"), root_ / "bin/child");
        FILE* plain = std::fopen((root_ / "bin/plain").c_str(), "w");
        std::fclose(plain);
        sender_.emplace(BoundedProcess::testing::setSignalSender,
                        [this](platform::process::Child& child, Signal signal) {
                            {
                                std::lock_guard lock(mutex_);
                                signals_.push_back(signal);
                                pid_ = child.pid();
                            }
                            if (signal == Signal::kill && swallowKill_) return true;
                            return child.sendSignal(signal);
                        });
    }
    void TearDown() override { tree_.reset(); }
    std::vector<Signal> signals() {
        std::lock_guard lock(mutex_);
        return signals_;
    }

    std::unique_ptr<ulvex::testing::PrivateTree> tree_;
    std::filesystem::path root_;
    std::mutex mutex_;
    std::vector<Signal> signals_;
    int pid_ = -1;
    std::atomic<bool> swallowKill_ = false;
    std::optional<platform::ScopedOverride<BoundedProcess::testing::SignalSender>> sender_;
};

struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::optional<std::string> stdinText;
    int code;
    std::string out;
    std::string err;
};

TEST_F(BoundedProcessTest, ChildThatEndsOnItsOwnGivesItsStatusAndOutputWithoutASignal) {
    const std::vector<Case> cases = {
        {"exit 0 at once", {"out:hello\n", "err:note"}, {}, 0, "hello\n", "note"},
        {"exit status", {"out:x", "exit:3"}, {}, 3, "x", ""},
        {"ended by a signal not sent by the runner",
         {"out:before", "raise:15"},
         {},
         15,
         "before",
         ""},
        {"SIGKILL from elsewhere", {"raise:9"}, {}, 9, "", ""},
        // Bytes that are not UTF-8 read as U+FFFD, one for each maximal ill-formed part.
        {"invalid UTF-8 out", {"hexout:41ff42", "err:fine"}, {}, 0, "A\uFFFDB", "fine"},
        {"overlong encoding", {"hexout:c0af"}, {}, 0, "\uFFFD\uFFFD", ""},
        {"surrogate", {"hexout:eda080"}, {}, 0, "\uFFFD\uFFFD\uFFFD", ""},
        {"truncated sequence", {"hexout:e28241"}, {}, 0, "\uFFFDA", ""},
        {"valid multibyte", {"hexout:e28094f09f9982"}, {}, 0, "\xe2\x80\x94\xf0\x9f\x99\x82", ""},
        {"stdin delivered",
         {"cat"},
         std::string("line one\nline two"),
         0,
         "line one\nline two",
         ""},
        {"empty stdin is end of input", {"cat", "out:done"}, std::string(), 0, "done", ""},
        {"stdin past a page, within the pipe",
         {"cat"},
         std::string(40000, 'i'),
         0,
         std::string(40000, 'i'),
         ""},
        {"stdin that is never read", {"exit:4"}, std::string("unread"), 4, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = BoundedProcess::run("/bin/child", c.arguments, c.stdinText, 10, 2);
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
    }
    EXPECT_TRUE(signals().empty());
}

TEST_F(BoundedProcessTest, StartFailureIsMinusOneWithThePlatformReason) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/bin/missing", "spawn failed: No such file or directory"},
        {"/bin/plain", "spawn failed: Permission denied"},
    };
    for (const auto& [path, err] : cases) {
        SCOPED_TRACE(path);
        auto result = BoundedProcess::run(path, {}, std::string("ignored"), 10, 2);
        EXPECT_EQ(result.code, BoundedProcess::couldNotStart);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, err);
    }
}

TEST_F(BoundedProcessTest, ChildHonouringSIGTERMIsKilledWithoutSIGKILL) {
    auto start = Clock::now();
    // 1.7 s reads "1s": the budget is truncated to whole seconds in the message.
    auto result = BoundedProcess::run("/bin/child", {"out:partial", "err:dropped", "sleep:20000"},
                                      std::nullopt, 1.7, 0.5);
    double elapsed = secondsSince(start);
    EXPECT_EQ(result.code, BoundedProcess::budgetRanOut);
    EXPECT_EQ(result.out, "partial");
    EXPECT_EQ(result.err, "timed out after 1s and was killed");
    EXPECT_EQ(signals(), std::vector<Signal>{Signal::terminate});
    EXPECT_GE(elapsed, 1.7);
    EXPECT_LT(elapsed, 1.7 + 1.0);
}

TEST_F(BoundedProcessTest, ChildIgnoringSIGTERMGetsSIGKILLAfterTheGrace) {
    auto start = Clock::now();
    auto result = BoundedProcess::run("/bin/child",
                                      {"out:partial", "err:dropped", "ignore-term", "sleep:20000"},
                                      std::nullopt, 1, 0.5);
    double elapsed = secondsSince(start);
    EXPECT_EQ(result.code, BoundedProcess::budgetRanOut);
    EXPECT_EQ(result.out, "partial");
    EXPECT_EQ(result.err, "timed out after 1s and was killed");
    EXPECT_EQ(signals(), (std::vector<Signal>{Signal::terminate, Signal::kill}));
    EXPECT_GE(elapsed, 1.5);
    EXPECT_LT(elapsed, 1.5 + 1.0);
}

TEST_F(BoundedProcessTest, UnkillableChildIsAbandonedAfterTwoGracesAndReapedWhenItEnds) {
    swallowKill_ = true;
    auto start = Clock::now();
    auto result = BoundedProcess::run("/bin/child", {"out:partial", "ignore-term", "sleep:30000"},
                                      std::nullopt, 1, 0.5);
    double elapsed = secondsSince(start);
    EXPECT_EQ(result.code, BoundedProcess::budgetRanOut);
    EXPECT_EQ(result.out, "");  // the pipe is still open: nothing was stored
    EXPECT_EQ(result.err,
              "timed out after 1s and could NOT be killed — the child is wedged in the kernel and "
              "was abandoned");
    EXPECT_EQ(signals(), (std::vector<Signal>{Signal::terminate, Signal::kill}));
    EXPECT_GE(elapsed, 2.0);
    EXPECT_LT(elapsed, 2.0 + 1.0);

    // The abandoned child must not stay a zombie once it finally ends.
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(std::filesystem::exists("/proc/" + std::to_string(pid_)));
    ASSERT_TRUE(platform::process::signalProcessID(pid_, Signal::kill));
    EXPECT_TRUE(processGone(pid_, 5s));
}

TEST_F(BoundedProcessTest, DescendantHoldingThePipeCostsAtMostTheDrainWait) {
    // The descendant keeps standard output open for 6 s but closes standard error, then writes
    // to standard output: the run has given up on the stream by then, but must not have closed
    // it under the writer.
    const std::string record = (root_ / "late").string();
    auto start = Clock::now();
    auto result = BoundedProcess::run(
        "/bin/child", {"out:lost", "err:kept", "holdwrite:6000:" + record}, std::nullopt, 10, 2);
    double elapsed = secondsSince(start);
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "kept");
    EXPECT_GE(elapsed, 5.0);
    EXPECT_LT(elapsed, 6.0);

    std::string late;
    for (auto until = Clock::now() + 10s; Clock::now() < until && late.empty();) {
        std::ifstream(record) >> late;
        if (late.empty()) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(late, "written");
}

TEST_F(BoundedProcessTest, BothStreamsAreReadAtOnceSoAFullPipeNeverBlocksTheChild) {
    // Each stream alone is more than a pipe holds: whichever the runner waits on, the child must
    // be able to fill the other.
    constexpr std::size_t size = 1u << 20;
    for (const auto& steps : {std::vector<std::string>{"errfill:1048576", "outfill:1048576"},
                              std::vector<std::string>{"outfill:1048576", "errfill:1048576"}}) {
        SCOPED_TRACE(steps[0]);
        auto start = Clock::now();
        auto result = BoundedProcess::run("/bin/child", steps, std::nullopt, 10, 2);
        EXPECT_EQ(result.code, 0);
        EXPECT_EQ(result.out.size(), size);
        EXPECT_EQ(result.err.size(), size);
        EXPECT_LT(secondsSince(start), 5.0);
    }
    EXPECT_TRUE(signals().empty());
}

TEST_F(BoundedProcessTest, LargeStdinIsDeliveredWholeAndAChildThatNeverReadsItDoesNotHang) {
    std::string input;
    for (int i = 0; input.size() < (1u << 20); ++i)
        input += "line " + std::to_string(i) + "\n";
    auto echoed = BoundedProcess::run("/bin/child", {"cat"}, input, 10, 2);
    EXPECT_EQ(echoed.code, 0);
    EXPECT_EQ(echoed.out.size(), input.size());
    EXPECT_TRUE(echoed.out == input);

    // The writer meets a closed pipe: no SIGPIPE for the helper, no wait past the child's end.
    auto start = Clock::now();
    auto ignored = BoundedProcess::run("/bin/child", {"exit:5"}, input, 10, 2);
    EXPECT_EQ(ignored.code, 5);
    EXPECT_LT(secondsSince(start), 5.0);
}

TEST_F(BoundedProcessTest, ConcurrentRunsShareNothing) {
    constexpr int threads = 8, runsEach = 5;
    std::atomic<int> wrong = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t, &wrong] {
            for (int r = 0; r < runsEach; ++r) {
                std::string tag = std::to_string(t) + "/" + std::to_string(r);
                auto result = BoundedProcess::run(
                    "/bin/child", {"cat", "err:" + tag, "exit:" + std::to_string(t)}, "in " + tag,
                    10, 2);
                if (result.code != t || result.out != "in " + tag || result.err != tag) ++wrong;
            }
        });
    }
    for (auto& worker : workers)
        worker.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace ulvex
