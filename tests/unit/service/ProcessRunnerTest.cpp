#include "service/ProcessRunner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/log.h"
#include "platform/paths.h"
#include "service/UlvexHelperConstants.h"
#include "support/PrivateTree.h"
#include "support/TestPaths.h"

namespace ulvex {
namespace {

// A system root holding the test child as "/usr/sbin/networksetup" and "/bin/child"; the
// arguments given to the runners are the child's steps.
class ProcessRunnerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tree_ = ulvex::testing::privateSystemRoot("runner"));
        root_ = tree_->path();
        std::filesystem::create_directories(root_ / "usr/sbin");
        std::filesystem::create_directories(root_ / "bin");
        std::filesystem::create_symlink(testing::testProgram("child"),
                                        root_ / "usr/sbin/networksetup");
        std::filesystem::create_symlink(testing::testProgram("child"), root_ / "bin/child");
        capture_ = std::make_shared<platform::log::CaptureSink>();
        sink_.emplace(platform::log::scopedSink(capture_));
    }
    void TearDown() override { tree_.reset(); }

    std::unique_ptr<ulvex::testing::PrivateTree> tree_;
    std::filesystem::path root_;
    std::shared_ptr<platform::log::CaptureSink> capture_;
    std::optional<platform::log::ScopedSink> sink_;
};

std::optional<std::string> errorOf(const Expected<std::string>& outcome) {
    if (outcome) return std::nullopt;
    return outcome.error().message;
}

TEST_F(ProcessRunnerTest, NetworksetupWordings) {
    struct Case {
        std::vector<std::string> arguments;
        std::string output;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {{"err:  ** Error: foo\n", "exit:4"}, "", "networksetup exited 4: ** Error: foo"},
        {{"exit:4"}, "", "networksetup exited 4"},
        // networksetup prints its errors on standard output: quoted when stderr says nothing.
        {{"out:\nWi-Fi is not a recognized network service.\n", "err: \t\r\n", "exit:4"},
         "",
         "networksetup exited 4: Wi-Fi is not a recognized network service."},
        {{"out:not quoted", "err:quoted", "exit:4"}, "", "networksetup exited 4: quoted"},
        // Bytes that are not UTF-8 are kept, as U+FFFD.
        {{"err:Cao\xfe", "exit:4"}, "", "networksetup exited 4: Cao\uFFFD"},
        {{"out: a \n", "err:ignored on success"}, "a", std::nullopt},
        {{"out:\r\n  Wi-Fi Power (en0): On\n\n"}, "Wi-Fi Power (en0): On", std::nullopt},
        // Unicode spaces around the text count as white space too (NBSP, U+2028, U+3000).
        {{"out:\xc2\xa0 b c\xe2\x80\xa8\xe3\x80\x80"}, "b c", std::nullopt},
        {{"raise:15"}, "", "networksetup exited 15"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        auto outcome = service::runNetworksetup(c.arguments);
        EXPECT_EQ(outcome.value_or(""), c.output);
        EXPECT_EQ(errorOf(outcome), c.error);
    }
    EXPECT_TRUE(capture_->entries().empty());
}

TEST_F(ProcessRunnerTest, NetworksetupThatCannotStart) {
    std::filesystem::remove(root_ / "usr/sbin/networksetup");
    auto outcome = service::runNetworksetup({"-listallnetworkservices"});
    EXPECT_EQ(outcome.value_or(""), "");
    EXPECT_EQ(errorOf(outcome),
              "networksetup could not be started — spawn failed: No such file or directory");
}

TEST_F(ProcessRunnerTest, TimeoutIsLoggedWithBudgetAndMacPath) {
    auto result =
        service::runProcess("/bin/child", {"out:so far", "sleep:20000"}, std::nullopt, 0.3);
    EXPECT_EQ(result.code, BoundedProcess::budgetRanOut);
    EXPECT_EQ(result.out, "so far");
    EXPECT_EQ(result.err, "timed out after 0s and was killed");
    auto entries = capture_->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, platform::log::Level::Error);
    EXPECT_EQ(entries[0].subsystem, UlvexHelperConstants::machServiceName);
    EXPECT_EQ(entries[0].category, "HardKill");
    EXPECT_EQ(entries[0].message, "child timed out after 0.300000s and was killed: /bin/child");
}

TEST_F(ProcessRunnerTest, RunProcessPassesStdinAndLogsNothingOnSuccess) {
    auto result = service::runProcess("/bin/child", {"cat"}, std::string("pass in\n"), 10);
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.out, "pass in\n");
    EXPECT_TRUE(capture_->entries().empty());
}

}  // namespace
}  // namespace ulvex
