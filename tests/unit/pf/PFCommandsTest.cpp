#include "pf/PFCommands.h"

#include <gtest/gtest.h>

#include <functional>

#include "PFSimulatedMac.h"
#include "pf/PFRuleBuilder.h"
#include "pf/StatePaths.h"
#include "support/FailureOf.h"

namespace ulvex {
namespace {

using PFCommands = testing::PFSimulatedMac;
using Wrapper = std::function<Expected<void>()>;

const pf::LANIsolationParams isolation{
    "en0", "192.168.1.1", "192.168.1.0/24", {"192.168.1.2"}, {}, {}, {}};

TEST_F(PFCommands, WrappersDriveTheSimulatedPf) {
    const std::string full = pf::PFRuleBuilder::renderFullRuleset(isolation);
    ASSERT_TRUE(pf::pfctlLoad(full));
    auto main = mac.pfctl({"-sr"});
    EXPECT_NE(main.out.find("block drop quick on en0 inet from 192.168.1.0/24 to 192.168.1.0/24"),
              std::string::npos)
        << main.out;

    ASSERT_TRUE(pf::pfctlLoadAnchor(pf::PFRuleBuilder::hardKillAnchorRuleset()));
    EXPECT_NE(mac.pfctl({"-a", pf::blackoutAnchor, "-sr"}).out.find("block drop quick all"),
              std::string::npos);
    ASSERT_TRUE(pf::pfctlEnable());
    EXPECT_TRUE(pfEnabled());
    ASSERT_TRUE(pf::pfctlEnable());  // pf's own "already enabled" answer
    ASSERT_TRUE(pf::pfctlFlushStates());
    ASSERT_TRUE(pf::pfctlFlushAnchor());
    EXPECT_EQ(mac.pfctl({"-a", pf::blackoutAnchor, "-sr"}).out.find("block drop quick all"),
              std::string::npos);
    ASSERT_TRUE(pf::pfctlLoad(std::nullopt));
    EXPECT_EQ(mac.pfctl({"-sr"}).out.find("192.168.1.0/24"), std::string::npos);

    // Real rejection: pf keeps what it had and the message carries pfctl's words.
    auto rejected = pf::pfctlLoad(std::string("pass quick frobnicate\n"));
    ASSERT_FALSE(rejected);
    EXPECT_TRUE(rejected.error().message.starts_with("pfctl -f failed (1): "))
        << rejected.error().message;
    EXPECT_NE(rejected.error().message.back(), '\n');

    // Exactly these command lines, each with its standard input.
    auto calls = mac.calls();
    std::vector<std::vector<std::string>> expected = {
        {"-f", "-"},
        {"-sr"},
        {"-a", pf::blackoutAnchor, "-f", "-"},
        {"-a", pf::blackoutAnchor, "-sr"},
        {"-e"},
        {"-e"},
        {"-F", "states"},
        {"-a", pf::blackoutAnchor, "-F", "rules"},
        {"-a", pf::blackoutAnchor, "-sr"},
        {"-f", "/etc/pf.conf"},
        {"-sr"},
        {"-f", "-"},
    };
    ASSERT_EQ(pfctlCalls(), expected);
    EXPECT_EQ(calls[0]["stdin"], full);
    EXPECT_EQ(calls[2]["stdin"], pf::PFRuleBuilder::hardKillAnchorRuleset());
}

TEST_F(PFCommands, FailuresCarryTheLabelCodeAndTrimmedErrorOutput) {
    struct Case {
        const char* what;
        std::vector<std::string> faultArgs;  // after "/sbin/pfctl"
        Wrapper wrapper;
        std::optional<std::string> message;
    };
    const std::string anchor = pf::blackoutAnchor;
    const std::vector<Case> cases = {
        {"rejected main ruleset",
         {"-f", "-", "--exit", "1", "--stderr", "syntax error\n"},
         [] { return pf::pfctlLoad(std::string("x")); },
         "pfctl -f failed (1): syntax error"},
        {"stock reload",
         {"-f", "/etc/pf.conf", "--exit", "2", "--stderr", "  no\tway \n\n"},
         [] { return pf::pfctlLoad(std::nullopt); },
         "pfctl -f failed (2): no\tway"},
        {"anchor load",
         {"-a", anchor, "-f", "-", "--exit", "1", "--stderr", "bad anchor\n"},
         [] { return pf::pfctlLoadAnchor("y"); },
         "pfctl -a … -f - failed (1): bad anchor"},
        {"anchor flush with empty error",
         {"-a", anchor, "-F", "rules", "--exit", "1"},
         [] { return pf::pfctlFlushAnchor(); },
         "pfctl -a … -F rules failed (1): "},
        {"enable refused",
         {"-e", "--exit", "1", "--stderr", "pfctl: DIOCSTART: Permission denied\n"},
         [] { return pf::pfctlEnable(); },
         "pfctl -e failed (1): pfctl: DIOCSTART: Permission denied"},
        {"enable: already enabled in any case",
         {"-e", "--exit", "1", "--stderr", "pf ALREADY Enabled\n"},
         [] { return pf::pfctlEnable(); },
         std::nullopt},
        {"enable: already enabled in lower case",
         {"-e", "--exit", "3", "--stderr", "already enabled"},
         [] { return pf::pfctlEnable(); },
         std::nullopt},
        {"enable: it only counts on stderr, where pfctl says it",
         {"-e", "--exit", "1", "--stdout", "already enabled\n"},
         [] { return pf::pfctlEnable(); },
         "pfctl -e failed (1): already enabled"},
        {"nothing said at all",
         {"-F", "states", "--exit", "1"},
         [] { return pf::pfctlFlushStates(); },
         "pfctl -F states failed (1): "},
        {"state flush",
         {"-F", "states", "--exit", "1", "--stderr", "busy\n"},
         [] { return pf::pfctlFlushStates(); },
         "pfctl -F states failed (1): busy"},
        {"output on stdout is ignored",
         {"-F", "states", "--stdout", "whatever\n"},
         [] { return pf::pfctlFlushStates(); },
         std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"/sbin/pfctl"};
        args.insert(args.end(), c.faultArgs.begin(), c.faultArgs.end());
        fault(args);
        EXPECT_EQ(ulvex::testing::failureOf(c.wrapper()), c.message) << c.what;
        fault({"--clear"});
    }
    // pfctl's warning about every -f is not why a load failed: the message is pfctl's error.
    EXPECT_EQ(ulvex::testing::failureOf(pf::pfctlLoadAnchor("garbage rule\n")),
              "pfctl -a … -f - failed (1): stdin:1: syntax error\n"
              "pfctl: Syntax error in config file: pf rules not loaded");
}

// A reading that gave nothing says whether pfctl answered at all.
TEST(PFCommandsUnread, ATimeoutOrAFailedStartDidNotAnswerAFailureIsNamed) {
    const struct {
        BoundedProcess::Result result;
        std::string message;
    } cases[] = {
        {{BoundedProcess::budgetRanOut, "", "timed out after 10s and was killed"},
         "pfctl -sr did not answer"},
        {{BoundedProcess::couldNotStart, "", "No such file or directory"},
         "pfctl -sr did not answer"},
        {{1, "", "pfctl: DIOCGETRULES: Operation not permitted\n"},
         "pfctl -sr failed (1): pfctl: DIOCGETRULES: Operation not permitted"},
        {{1, "", ""}, "pfctl -sr failed (1)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pf::pfctlUnread("pfctl -sr", c.result), c.message) << c.result.code;
}

TEST_F(PFCommands, AHangingPfctlIsKilledAtTheTenSecondBudget) {
    fault({"/sbin/pfctl", "-F", "states", "--hang"});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ulvex::testing::failureOf(pf::pfctlFlushStates()),
              "pfctl -F states failed (124): timed out after 10s and was killed");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::seconds(10));
    EXPECT_LT(took, std::chrono::seconds(15));
    EXPECT_TRUE(capture->contains("child timed out after 10.000000s and was killed: /sbin/pfctl"));
}

}  // namespace
}  // namespace ulvex
