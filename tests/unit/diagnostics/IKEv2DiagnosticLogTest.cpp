#include "diagnostics/IKEv2DiagnosticLog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>

#include "DiagnosticsSimulatedMac.h"
#include "platform/unicode.h"
#include "service/HelperService.h"

namespace ulvex {
namespace {

using diagnostics::filterIKEv2DiagnosticLines;
using diagnostics::ikev2LogLookback;
using diagnostics::isValidServerAddress;
using IKEv2Log = testing::DiagnosticsSimulatedMac;
using TextCatcher = testing::ReplyCatcher<std::optional<std::string>>;

double secondsNow() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::size_t characters(const std::string& text) {
    return platform::unicode::graphemeClusters(text)->size();
}

TEST(IKEv2DiagnosticLog, ServerAddresses) {
    struct Case {
        std::string address;
        bool valid;
    };
    std::string accented255;  // 255 characters, 510 scalars
    for (int i = 0; i < 255; ++i)
        accented255 += "e\u0301";
    const Case cases[] = {
        {std::string(255, 'a'), true},
        {std::string(256, 'a'), false},
        {accented255, true},
        {"gateway_01", true},
        {"10.1.2.3", true},
        {"2001:db8::1", true},
        {"vpn-1.example.com", true},
        {"\u00fcber.example", true},
        {"", false},
        {"a b", false},
        {"host/x", false},
        {"fe80::1%en0", false},
        {"a\"b", false},
        {"a\nb", false},
        {"host\xff", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidServerAddress(c.address), c.valid) << c.address;
    }
}

TEST(IKEv2DiagnosticLog, LookbackIsTheWindowRoundedUpAndHeldTo1To300SecondsPlus5) {
    const double now = 1'700'000'000.25;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        double sinceEpoch;
        std::string lookback;
    };
    const Case cases[] = {
        {now - 60.2, "66s"}, {now - 60, "65s"},     {now - 0.4, "6s"},     {now, "6s"},
        {now + 100, "6s"},   {now - 298.5, "304s"}, {now - 299.9, "305s"}, {now - 3600, "305s"},
        {nan, "6s"},         {-infinity, "305s"},   {infinity, "6s"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ikev2LogLookback(now, c.sinceEpoch), c.lookback) << now - c.sinceEpoch;
    }
}

TEST(IKEv2DiagnosticLog, FilterKeepsTheLinesThatMatterInOrder) {
    const std::string output =
        "Filtering the log data using \"process == \"NEIKEv2Provider\"\"\n"
        "t0 NEIKEv2Provider[1]: IKEv2 SA state 3 -> 4\n"
        "t1 NEIKEv2Provider[1]: prepared statement ready\n"
        "\n"
        "t2 NEIKEv2Provider[1]: Error Domain=NEIKEv2ProtocolErrorDomain Code=8\n"
        "t3 NEIKEv2Provider[1]: sending to vpn.example.com:500\n"
        "t4 NEIKEv2Provider[1]: Completed connection\n"
        "t5 NEIKEv2Provider[1]: tunnel status changed\n"
        "t6 NEIKEv2Provider[1]: Tunnel Status: connected\n"
        "t7 NEIKEv2Provider[1]: state\tchanged\n"
        "t8 NEIKEv2Provider[1]: VPN.EXAMPLE.COM resolved\n";
    EXPECT_EQ(filterIKEv2DiagnosticLines(output, "vpn.example.com"),
              "t0 NEIKEv2Provider[1]: IKEv2 SA state 3 -> 4\n"
              "t2 NEIKEv2Provider[1]: Error Domain=NEIKEv2ProtocolErrorDomain Code=8\n"
              "t3 NEIKEv2Provider[1]: sending to vpn.example.com:500\n"
              "t4 NEIKEv2Provider[1]: Completed connection\n"
              "t6 NEIKEv2Provider[1]: Tunnel Status: connected");
    EXPECT_EQ(filterIKEv2DiagnosticLines(output, "10.0.0.1").find("vpn.example.com"),
              std::string::npos);
    EXPECT_EQ(filterIKEv2DiagnosticLines("nothing to see\nat all\n", "10.0.0.1"), "");
}

TEST(IKEv2DiagnosticLog, FilteredTextIsCutAt256KiBCharacters) {
    // Two-byte characters, so that a cut in bytes would keep only half of them.
    const std::string line = "Tunnel Status " + [] {
        std::string accents;
        for (int i = 0; i < 986; ++i)
            accents += "\u00e9";
        return accents;
    }();  // 1000 characters
    std::string output;
    for (int i = 0; i < 270; ++i)
        output += line + "\n";
    const std::string filtered = filterIKEv2DiagnosticLines(output, "10.0.0.1");
    EXPECT_EQ(characters(filtered), 262144u);
    EXPECT_EQ(output.compare(0, filtered.size(), filtered), 0) << "a plain prefix of the lines";
    EXPECT_NE(filtered.back(), '\n') << "the cut falls inside a line";

    // exactly 262144 characters stay whole
    const std::string whole = output.substr(0, filtered.size());
    EXPECT_EQ(filterIKEv2DiagnosticLines(whole, "10.0.0.1"), whole);
}

TEST_F(IKEv2Log, ReadsTheProviderLinesOfTheWindow) {
    sim("log", {"add", "--sender", "NetworkExtension", "--ago-ms", "20000",
                "[vpn.example.com] IKEv2 SA state 2 -> 3", "statement about nothing",
                "Tunnel Status: connected"});
    sim("log", {"add", "--ago-ms", "400000", "Completed connection (long ago)"});
    sim("log", {"add", "--process", "nesessionmanager", "Completed connection (other process)"});
    sim("log", {"add", "--level", "debug", "Error Domain=NEIKEv2ProtocolErrorDomain Code=9"});

    HelperService service(501);
    TextCatcher catcher;
    service.readIKEv2DiagnosticLog(secondsNow() - 60.2, "vpn.example.com", catcher.callback());
    ASSERT_TRUE(catcher.answered()) << "answers on the connection's queue";
    auto answer = catcher.wait();
    ASSERT_TRUE(answer->first) << answer->second.value_or("");
    EXPECT_EQ(answer->second, std::nullopt);
    const std::string& lines = *answer->first;
    EXPECT_NE(lines.find("NEIKEv2Provider: (NetworkExtension) [vpn.example.com] IKEv2 SA "
                         "state 2 -> 3\n"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("Tunnel Status: connected\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("Error Domain=NEIKEv2ProtocolErrorDomain Code=9"), std::string::npos)
        << "debug lines are asked for";
    for (const char* absent : {"statement", "long ago", "other process", "Filtering", "Timestamp"})
        EXPECT_EQ(lines.find(absent), std::string::npos) << absent;

    auto recorded = recordedRuns();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].path, "/usr/bin/log");
    const std::vector<std::string> arguments{"show",
                                             "--last",
                                             "66s",
                                             "--info",
                                             "--debug",
                                             "--predicate",
                                             "process == \"NEIKEv2Provider\""};
    EXPECT_EQ(recorded[0].arguments, arguments);
    EXPECT_DOUBLE_EQ(recorded[0].budget, 30);
    EXPECT_EQ(toolCalls("/usr/bin/log"), std::vector<std::vector<std::string>>{arguments});
    EXPECT_TRUE(capture->entries().empty()) << "nothing is logged";
}

TEST_F(IKEv2Log, NoMatchingLineIsAnEmptyText) {
    sim("log", {"add", "nothing of interest"});
    HelperService service(501);
    TextCatcher catcher;
    service.readIKEv2DiagnosticLog(secondsNow() - 30, "10.1.2.3", catcher.callback());
    EXPECT_EQ(catcher.wait(), (TextCatcher::Answer{std::string(), std::nullopt}));
}

TEST_F(IKEv2Log, FailuresCarryTheExitCodeAndTheStartOfStandardError) {
    HelperService service(501);
    auto read = [&](const std::string& server) {
        TextCatcher catcher;
        service.readIKEv2DiagnosticLog(secondsNow(), server, catcher.callback());
        EXPECT_EQ(catcher.calls(), 1);
        return *catcher.wait();
    };

    EXPECT_EQ(read("a b"), (TextCatcher::Answer{std::nullopt, "Invalid server address"}));
    EXPECT_TRUE(recordedRuns().empty()) << "a refused address runs nothing";

    std::string stderrText;  // 500 two-byte characters
    for (int i = 0; i < 500; ++i)
        stderrText += "\u00e4";
    sim("fault", {"/usr/bin/log", "--exit", "3", "--stderr", stderrText, "--times", "1"});
    auto failed = read("10.1.2.3");
    EXPECT_EQ(failed.first, std::nullopt);
    EXPECT_EQ(failed.second, "log show exited 3: " + stderrText.substr(0, 400));

    std::filesystem::remove(mac.hostPath("/usr/bin/log"));
    auto notStarted = read("10.1.2.3");
    EXPECT_EQ(notStarted.first, std::nullopt);
    ASSERT_TRUE(notStarted.second);
    EXPECT_TRUE(notStarted.second->starts_with("log show exited -1: spawn failed: "))
        << *notStarted.second;
}

}  // namespace
}  // namespace ulvex
