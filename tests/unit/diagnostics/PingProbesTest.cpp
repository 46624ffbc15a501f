#include "diagnostics/PingProbes.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "DiagnosticsSimulatedMac.h"
#include "service/HelperService.h"

namespace ulvex {
namespace {

using PingProbes = testing::DiagnosticsSimulatedMac;
using BoolCatcher = testing::ReplyCatcher<bool>;
using DoubleCatcher = testing::ReplyCatcher<double>;

const std::string gateway = "192.168.1.1";

// 64 characters of "e" with a combining acute accent: 128 scalars, 192 bytes.
std::string accented(int characters) {
    std::string text;
    for (int i = 0; i < characters; ++i)
        text += "e\u0301";
    return text;
}

// Refusals answer before the method returns and run nothing; accepted calls answer later,
// from the global queue, with no message of the helper's own (a tool that could not probe an
// accepted target answers in its words).
template <typename Catcher, typename Call>
void expectAnswer(testing::DiagnosticsSimulatedMac& fixture, const char* what, Call call,
                  const std::optional<std::string>& refusal, std::size_t& expectedRuns) {
    SCOPED_TRACE(what);
    Catcher catcher;
    call(catcher.callback());
    if (refusal) {
        ASSERT_TRUE(catcher.answered()) << "a refusal answers at once";
        auto answer = catcher.wait();
        EXPECT_EQ(answer->second, refusal);
    } else {
        ++expectedRuns;
        auto answer = catcher.wait();
        ASSERT_TRUE(answer);
        if (answer->second) {
            EXPECT_NE(answer->second->find("ping exited "), std::string::npos);
        }
    }
    EXPECT_EQ(fixture.recordedRuns().size(), expectedRuns);
}

TEST_F(PingProbes, DontFragmentArgumentsAreCheckedInOrder) {
    struct Case {
        const char* what;
        std::string target;
        std::int64_t payloadBytes;
        std::string boundInterface;
        std::int64_t timeoutMillis;
        std::optional<std::string> refusal;
    };
    const std::string badTimeout = "timeoutMillis out of range (100…10000)";
    const Case cases[] = {
        {"64 characters", std::string(64, 'a'), 56, "en0", 1000, std::nullopt},
        {"64 characters of 192 bytes", accented(64), 56, "en0", 1000, std::nullopt},
        {"65 characters", std::string(65, 'a'), 56, "en0", 1000, "Invalid target"},
        {"empty target", "", 56, "en0", 1000, "Invalid target"},
        {"a target ping would read as an option", "-f", 56, "en0", 1000, "Invalid target"},
        {"an address behind a dash", "-192.168.1.1", 56, "en0", 1000, "Invalid target"},
        {"target not UTF-8", "192.168.1.\xff", 56, "en0", 1000, "Invalid target"},
        {"payload 0", gateway, 0, "en0", 1000, std::nullopt},
        {"payload 8000", gateway, 8000, "en0", 1000, std::nullopt},
        {"payload 8001", gateway, 8001, "en0", 1000, "payloadBytes out of range"},
        {"payload -1", gateway, -1, "en0", 1000, "payloadBytes out of range"},
        {"empty interface", gateway, 56, "", 1000, "Invalid boundInterface"},
        {"interface with a semicolon", gateway, 56, "en0;x", 1000, "Invalid boundInterface"},
        {"timeout 100", gateway, 56, "en0", 100, std::nullopt},
        {"timeout 10000", gateway, 56, "en0", 10000, std::nullopt},
        {"timeout 99", gateway, 56, "en0", 99, badTimeout},
        {"timeout 10001", gateway, 56, "en0", 10001, badTimeout},
        {"a bad target hides the rest", "", -1, "", 0, "Invalid target"},
        {"a bad payload hides the rest", gateway, 9000, "", 0, "payloadBytes out of range"},
        {"a bad interface hides the timeout", gateway, 56, "", 0, "Invalid boundInterface"},
    };
    HelperService service(501);
    std::size_t expectedRuns = 0;
    for (const auto& c : cases) {
        expectAnswer<BoolCatcher>(
            *this, c.what,
            [&](HelperService::BoolReply reply) {
                service.pingWithDontFragment(c.target, c.payloadBytes, c.boundInterface,
                                             c.timeoutMillis, std::move(reply));
            },
            c.refusal, expectedRuns);
    }
}

TEST_F(PingProbes, GatewayArgumentsAreCheckedInOrder) {
    struct Case {
        const char* what;
        std::string target;
        std::int64_t count;
        std::int64_t spacingMillis;
        std::string boundInterface;
        std::int64_t timeoutMillis;
        std::optional<std::string> refusal;
    };
    const std::string badCount = "count out of range (2…12)";
    const std::string badSpacing = "spacingMillis out of range (50…2000)";
    const std::string badTimeout = "timeoutMillis out of range (100…10000)";
    const Case cases[] = {
        {"count 2, spacing 50", gateway, 2, 50, "en0", 1000, std::nullopt},
        {"count 12, spacing 2000", gateway, 12, 2000, "en0", 1000, std::nullopt},
        {"65 characters", std::string(65, 'a'), 5, 200, "en0", 1000, "Invalid target"},
        {"a target ping would read as an option", "-f", 5, 200, "en0", 1000, "Invalid target"},
        {"count 1", gateway, 1, 200, "en0", 1000, badCount},
        {"count 13", gateway, 13, 200, "en0", 1000, badCount},
        {"spacing 49", gateway, 5, 49, "en0", 1000, badSpacing},
        {"spacing 2001", gateway, 5, 2001, "en0", 1000, badSpacing},
        {"interface", gateway, 5, 200, "en 0/x", 1000, "Invalid boundInterface"},
        {"timeout 99", gateway, 5, 200, "en0", 99, badTimeout},
        {"timeout 10001", gateway, 5, 200, "en0", 10001, badTimeout},
        {"a bad target hides a bad count", "", 1, 0, "", 0, "Invalid target"},
        {"a bad count hides a bad spacing", gateway, 13, 0, "", 0, badCount},
        {"a bad spacing hides a bad interface", gateway, 5, 0, "", 0, badSpacing},
        {"a bad interface hides a bad timeout", gateway, 5, 50, "", 0, "Invalid boundInterface"},
    };
    HelperService service(501);
    std::size_t expectedRuns = 0;
    for (const auto& c : cases) {
        expectAnswer<DoubleCatcher>(
            *this, c.what,
            [&](HelperService::DoubleReply reply) {
                service.gatewayPingRTT(c.target, c.count, c.spacingMillis, c.boundInterface,
                                       c.timeoutMillis, std::move(reply));
            },
            c.refusal, expectedRuns);
    }
}

TEST_F(PingProbes, CommandLinesAndBudgets) {
    using Arguments = std::vector<std::string>;
    struct Case {
        const char* what;
        std::function<void()> call;
        std::string path;
        Arguments arguments;
        double budget;
    };
    auto df = [](std::string target, std::int64_t payload, std::int64_t timeout) {
        return [=] {
            diagnostics::runDFPingSubprocess(target, payload, "en0", timeout,
                                             UncheckedReplyBox{[](bool, auto) {}});
        };
    };
    auto gatewayProbe = [](std::string target, std::int64_t count, std::int64_t spacing,
                           std::int64_t timeout) {
        return [=] {
            diagnostics::runGatewayPingSubprocess(target, count, spacing, "en0", timeout,
                                                  UncheckedDoubleReplyBox{[](double, auto) {}});
        };
    };
    const Case cases[] = {
        {"Don't-Fragment ping",
         df(gateway, 1472, 1000),
         "/sbin/ping",
         {"-c", "1", "-W", "1000", "-s", "1472", "-D", "-b", "en0", gateway},
         6},
        {"Don't-Fragment ping6",
         df("fe80::1%en0", 1232, 250),
         "/sbin/ping6",
         {"-c", "1", "-s", "1232", "-D", "-B", "en0", "fe80::1%en0"},
         5.25},
        {"gateway probe",
         gatewayProbe(gateway, 5, 200, 1000),
         "/sbin/ping",
         {"-c", "5", "-i", "0.20", "-W", "1000", "-b", "en0", gateway},
         7},
        {"gateway probe at the shortest spacing",
         gatewayProbe(gateway, 12, 50, 100),
         "/sbin/ping",
         {"-c", "12", "-i", "0.05", "-W", "100", "-b", "en0", gateway},
         5.7},
        {"gateway probe over IPv6",
         gatewayProbe("2001:db8::1", 3, 1234, 2000),
         "/sbin/ping6",
         {"-c", "3", "-i", "1.23", "-B", "en0", "2001:db8::1"},
         3 * 1.234 + 2 + 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        runs.clear();
        c.call();
        auto recorded = recordedRuns();
        ASSERT_EQ(recorded.size(), 1u);
        EXPECT_EQ(recorded[0].path, c.path);
        EXPECT_EQ(recorded[0].arguments, c.arguments);
        EXPECT_DOUBLE_EQ(recorded[0].budget, c.budget);
        // and the Mac's tool got exactly that line
        auto calls = toolCalls(c.path);
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), c.arguments);
    }
}

TEST_F(PingProbes, AcceptedCallsAnswerFromTheGlobalQueue) {
    sim("fault", {"/sbin/ping", "--delay-ms", "300", "--times", "2"});
    HelperService service(501);
    BoolCatcher df;
    service.pingWithDontFragment(gateway, 56, "en0", 1000, df.callback());
    DoubleCatcher rtt;
    service.gatewayPingRTT(gateway, 3, 50, "en0", 1000, rtt.callback());
    // Both return while their ping still runs: the connection's queue is not held.
    EXPECT_FALSE(df.answered());
    EXPECT_FALSE(rtt.answered());
    EXPECT_TRUE(df.wait());
    EXPECT_TRUE(rtt.wait());
}

// A fit, a non-fit, and a probe that could not run at all: the last is no answer about the
// path, so it comes back false with the tool's words.
TEST_F(PingProbes, DontFragmentPingTellsAFitFromANonFit) {
    sim("net", {gateway, "--mtu", "1400"});
    sim("net", {"10.9.9.9", "--silent"});
    struct Case {
        const char* what;
        std::string target;
        std::int64_t payloadBytes;
        bool fits;
        std::string boundInterface = "en0";
        std::optional<std::string> message = std::nullopt;
    };
    const Case cases[] = {
        {"exactly the path MTU", gateway, 1372, true},  // 1372 + 8 + 20 = 1400
        {"a hop needs to fragment", gateway, 1373, false},
        {"larger than the Mac's own link", gateway, 1473, false},
        {"a target that never answers", "10.9.9.9", 56, false},
        {"an unknown interface", gateway, 56, false, "en9",
         "ping exited 1: ping: bad interface name"},
        {"a host that does not resolve", "gateway.invalid", 56, false, "en0",
         "ping exited 68: ping: cannot resolve gateway.invalid: Unknown host"},
        {"ping6 takes no empty echo", "2001:db8::1", 0, false, "en0",
         "ping6 exited 1: ping6: illegal datalen value -- 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        capture->clear();
        BoolCatcher catcher;
        diagnostics::runDFPingSubprocess(c.target, c.payloadBytes, c.boundInterface, 1000,
                                         UncheckedReplyBox{catcher.callback()});
        EXPECT_EQ(catcher.calls(), 1);
        auto answer = catcher.wait();
        EXPECT_EQ(answer->first, c.fits);
        EXPECT_EQ(answer->second, c.message);
        const std::string payload = std::to_string(c.payloadBytes);
        const std::string start = "ping start: target=" + c.target + " payload=" + payload +
                                  " boundIf=" + c.boundInterface;
        EXPECT_EQ(logged("DFPing"),
                  (std::vector<std::string>{
                      start, c.message ? "ping could not probe: " + *c.message
                                       : "ping result: target=" + c.target + " payload=" + payload +
                                             " success=" + (c.fits ? "true" : "false")}));
    }
}

// The probes' ping6 lines as the Mac's ping6 reads them, against a target that answers.
TEST_F(PingProbes, IPv6ProbesMeasureAnAnsweringTarget) {
    const std::string target = "2001:db8::1";
    sim("net", {target, "--mtu", "1400", "--rtt-ms", "9.0,2.0,3.0,4.0"});
    struct Case {
        std::int64_t payloadBytes;
        bool fits;
    };
    for (const Case& c : {Case{1352, true}, Case{1353, false}}) {  // 1352 + 8 + 40 = 1400
        SCOPED_TRACE(c.payloadBytes);
        BoolCatcher catcher;
        diagnostics::runDFPingSubprocess(target, c.payloadBytes, "en0", 1000,
                                         UncheckedReplyBox{catcher.callback()});
        EXPECT_EQ(catcher.wait(), (BoolCatcher::Answer{c.fits, std::nullopt}));
    }
    DoubleCatcher rtt;
    diagnostics::runGatewayPingSubprocess(target, 4, 200, "en0", 1000,
                                          UncheckedDoubleReplyBox{rtt.callback()});
    EXPECT_EQ(rtt.wait(), (DoubleCatcher::Answer{3.0, std::nullopt}));  // 9.0 is the cold one
    EXPECT_EQ(toolCalls("/sbin/ping6").back(),
              (std::vector<std::string>{"-c", "4", "-i", "0.20", "-B", "en0", target}));
}

TEST_F(PingProbes, GatewayProbeReportsTheWarmMedian) {
    struct Case {
        const char* what;
        std::vector<std::string> path;  // ulvex-sim net arguments after the target
        std::int64_t count;
        std::int64_t timeoutMillis;
        double median;  // -1: no warm reply
    };
    const Case cases[] = {
        {"the cold reply is left out", {"--rtt-ms", "10.1,2.0,3.0,4.0,5.0"}, 5, 1000, 3.5},
        {"two echoes: nothing is left out", {"--rtt-ms", "4.0,6.0"}, 2, 1000, 5.0},
        {"only the first reply came in time", {"--rtt-ms", "1.5,500,500"}, 3, 100, 1.5},
        {"nothing came back", {"--silent"}, 4, 1000, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        capture->clear();
        std::vector<std::string> netArguments{gateway, "--reset"};
        netArguments.insert(netArguments.end(), c.path.begin(), c.path.end());
        sim("net", netArguments);
        DoubleCatcher catcher;
        diagnostics::runGatewayPingSubprocess(gateway, c.count, 200, "en0", c.timeoutMillis,
                                              UncheckedDoubleReplyBox{catcher.callback()});
        EXPECT_EQ(catcher.calls(), 1);
        auto answer = catcher.wait();
        EXPECT_DOUBLE_EQ(answer->first, c.median);
        EXPECT_EQ(answer->second, std::nullopt);
        char median[32];
        std::snprintf(median, sizeof median, "%.1f", c.median);
        const std::string line =
            c.median < 0
                ? "gateway ping 192.168.1.1 via en0: no warm reply"
                : "gateway ping 192.168.1.1 via en0: warm-median=" + std::string(median) + " ms";
        EXPECT_EQ(logged("GatewayPing"), std::vector<std::string>{line});
    }
}

TEST_F(PingProbes, APingThatCannotStartAnswersWithoutAMessage) {
    std::filesystem::remove(mac.hostPath("/sbin/ping"));
    BoolCatcher df;
    diagnostics::runDFPingSubprocess(gateway, 56, "en0", 1000, UncheckedReplyBox{df.callback()});
    EXPECT_EQ(df.wait(), (BoolCatcher::Answer{false, std::nullopt}));
    auto dfLines = logged("DFPing");
    ASSERT_EQ(dfLines.size(), 2u) << "no result line after a launch failure";
    EXPECT_TRUE(dfLines[1].starts_with("ping subprocess failed to launch: spawn failed: "))
        << dfLines[1];

    DoubleCatcher rtt;
    diagnostics::runGatewayPingSubprocess(gateway, 5, 200, "en0", 1000,
                                          UncheckedDoubleReplyBox{rtt.callback()});
    EXPECT_EQ(rtt.wait(), (DoubleCatcher::Answer{-1.0, std::nullopt}));
    auto rttLines = logged("GatewayPing");
    ASSERT_EQ(rttLines.size(), 1u);
    EXPECT_TRUE(rttLines[0].starts_with("gateway ping subprocess failed to launch: spawn failed: "))
        << rttLines[0];
}

// The two budget tests wait out the shortest budgets there are (5.1 s and 5.25 s).
TEST_F(PingProbes, ADontFragmentPingThatOutlivesItsBudgetIsANonFit) {
    sim("fault",
        {"/sbin/ping", "--stdout", "PING 192.168.1.1 (192.168.1.1): 1472 data bytes\n", "--hang"});
    BoolCatcher catcher;
    diagnostics::runDFPingSubprocess(gateway, 1472, "en0", 100,
                                     UncheckedReplyBox{catcher.callback()});
    EXPECT_EQ(catcher.wait(), (BoolCatcher::Answer{false, std::nullopt}));
    EXPECT_DOUBLE_EQ(recordedRuns().at(0).budget, 5.1);
    auto lines = logged("DFPing");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1],
              "ping exceeded its 5.100000s budget and was killed — reported as a non-fit: "
              "target=192.168.1.1 payload=1472");
    EXPECT_EQ(lines[2], "ping result: target=192.168.1.1 payload=1472 success=false");
}

TEST_F(PingProbes, AGatewayProbeKilledAtItsBudgetKeepsTheRepliesItSaw) {
    sim("fault", {"/sbin/ping", "--stdout",
                  "PING 192.168.1.1 (192.168.1.1): 56 data bytes\n"
                  "64 bytes from 192.168.1.1: icmp_seq=0 ttl=64 time=9.000 ms\n"
                  "64 bytes from 192.168.1.1: icmp_seq=1 ttl=64 time=2.500 ms\n",
                  "--hang"});
    DoubleCatcher catcher;
    diagnostics::runGatewayPingSubprocess(gateway, 3, 50, "en0", 100,
                                          UncheckedDoubleReplyBox{catcher.callback()});
    EXPECT_EQ(catcher.wait(), (DoubleCatcher::Answer{2.5, std::nullopt}));
    EXPECT_EQ(
        logged("GatewayPing"),
        (std::vector<std::string>{"gateway ping exceeded its 5.250000s budget and was killed: "
                                  "target=192.168.1.1 via en0",
                                  "gateway ping 192.168.1.1 via en0: warm-median=2.5 ms"}));
}

}  // namespace
}  // namespace ulvex
