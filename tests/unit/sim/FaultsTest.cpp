// Faults answer for a tool; the call log records every call, faulted or not.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>

#include "support/SimulatedMac.h"

namespace ulvex::testing {
namespace {

using namespace std::chrono_literals;

TEST(Faults, AnswerForExactlyTheirCommandLine) {
    SimulatedMac mac;
    ASSERT_EQ(mac.sim("fault", {"/sbin/pfctl", "-s", "info", "--exit", "3", "--stdout",
                                "Status: Unknown\n", "--stderr", "pfctl: wedged\n"})
                  .code,
              0);
    auto faulted = mac.pfctl({"-s", "info"});
    EXPECT_EQ(faulted.code, 3);
    EXPECT_EQ(faulted.out, "Status: Unknown\n");
    EXPECT_EQ(faulted.err, "pfctl: wedged\n");
    // other command lines of the same tool work as usual
    auto rules = mac.pfctl({"-sr"});
    EXPECT_EQ(rules.code, 0);
    EXPECT_NE(rules.out.find("anchor \"com.apple/*\" all"), std::string::npos);

    ASSERT_EQ(mac.sim("fault", {"--clear"}).code, 0);
    EXPECT_EQ(mac.pfctl({"-s", "info"}).code, 0);
}

TEST(Faults, WithoutArgumentsEveryCallIsHitForTheGivenNumberOfTimes) {
    SimulatedMac mac;
    ASSERT_EQ(mac.sim("fault", {"ping", "--exit", "2", "--times", "2"}).code, 0);
    EXPECT_EQ(mac.run("/sbin/ping", {"-c", "1", "1.1.1.1"}).code, 2);
    EXPECT_EQ(mac.run("/sbin/ping", {"-c", "3", "9.9.9.9"}).code, 2);
    EXPECT_EQ(mac.run("/sbin/ping", {"-c", "1", "1.1.1.1"}).code, 0);
    EXPECT_NE(mac.sim("fault", {"/sbin/nothing", "--exit", "1"}).code, 0);

    // --skip lets that many matching calls through first: the third `-s info` is the one hit.
    ASSERT_EQ(mac.sim("fault",
                      {"/sbin/pfctl", "-s", "info", "--exit", "4", "--skip", "2", "--times", "1"})
                  .code,
              0);
    std::vector<int> codes;
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-s", "info"}, {"-sr"}, {"-s", "info"}, {"-s", "info"}, {"-s", "info"}})
        codes.push_back(mac.pfctl(args).code);
    EXPECT_EQ(codes, (std::vector<int>{0, 0, 0, 4, 0}));
}

TEST(Faults, HangUntilKilledAndTermIgnoredWhenAsked) {
    SimulatedMac mac;
    ASSERT_EQ(mac.sim("fault", {"/sbin/pfctl", "-E", "--hang", "--stdout", "partial\n"}).code, 0);
    ASSERT_EQ(mac.sim("fault", {"/sbin/pfctl", "-F", "states", "--hang", "--ignore-term"}).code, 0);

    auto hanging = mac.start("/sbin/pfctl", {"-E"});
    ASSERT_TRUE(hanging);
    EXPECT_FALSE(hanging->waitFor(300ms));
    hanging->signal(SIGTERM);
    auto ended = hanging->waitFor(5s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 128 + SIGTERM);
    EXPECT_EQ(ended->out, "partial\n");

    auto stubborn = mac.start("/sbin/pfctl", {"-F", "states"});
    ASSERT_TRUE(stubborn);
    EXPECT_FALSE(stubborn->waitFor(300ms));  // let it get to ignoring SIGTERM
    stubborn->signal(SIGTERM);
    EXPECT_FALSE(stubborn->waitFor(300ms)) << "SIGTERM should have been ignored";
    stubborn->signal(SIGKILL);
    auto killed = stubborn->waitFor(5s);
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->code, 128 + SIGKILL);

    // both calls are in the log, never having ended
    auto calls = mac.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["args"], nlohmann::json({"-E"}));
    EXPECT_TRUE(calls[0]["exit"].is_null());
    EXPECT_EQ(calls[1]["args"], nlohmann::json({"-F", "states"}));
}

TEST(CallLog, RecordsToolArgumentsInputAndExitAlsoForFaults) {
    SimulatedMac mac;
    const std::string ruleset = "block drop quick all\n";
    mac.pfctl({"-a", "com.apple/999.x", "-f", "-"}, ruleset);
    mac.pfctl({"-s", "info"}, "ignored input");
    mac.sim("fault", {"/sbin/pfctl", "-f", "-", "--exit", "1", "--stderr", "syntax error\n"});
    mac.pfctl({"-f", "-"}, "pass all\n");
    mac.run("/usr/bin/nc", {"-z", "1.1.1.1", "443"});

    auto calls = mac.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0], nlohmann::json({{"tool", "/sbin/pfctl"},
                                        {"args", {"-a", "com.apple/999.x", "-f", "-"}},
                                        {"stdin", ruleset},
                                        {"exit", 0}}));
    EXPECT_TRUE(calls[1]["stdin"].is_null()) << "pfctl -s info reads no input";
    EXPECT_EQ(calls[2]["stdin"], "pass all\n");  // the fault still took the ruleset
    EXPECT_EQ(calls[2]["exit"], 1);
    EXPECT_EQ(calls[3]["tool"], "/usr/bin/nc");
    EXPECT_EQ(calls[3]["exit"], 0);

    EXPECT_EQ(mac.sim("calls", {"--clear"}).code, 0);
    EXPECT_TRUE(mac.calls().empty());
}

}  // namespace
}  // namespace ulvex::testing
