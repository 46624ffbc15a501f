// ulvexctl's diagnostics against the whole daemon on a simulated Mac.
#include <gtest/gtest.h>

#include "E2ESupport.h"

namespace ulvex::e2e {
namespace {

TEST(DiagnosticsCtl, PingProbesAndTheIKEv2Log) {
    testing::SimulatedMac mac;
    ASSERT_TRUE(mac.ready());
    std::string ctl = installCtl(mac, "ulvexctl");
    ASSERT_EQ(mac.sim("sign", {ctl}).code, 0);
    ASSERT_EQ(mac.sim("net", {"10.9.9.9", "--silent"}).code, 0);
    ASSERT_EQ(mac.sim("net", {"192.168.1.5", "--rtt-ms", "4,6"}).code, 0);
    ASSERT_EQ(mac.sim("log", {"add", "--ago-ms", "30000", "IKEv2 SA state 2 -> 3",
                              "nothing of interest", "connecting to vpn.example.com"})
                  .code,
              0);
    Daemon daemon(mac);
    struct Case {
        std::vector<std::string> arguments;
        std::string out;
        std::string err = "";
        int code = 0;
    };
    const Case cases[] = {
        {{"ping-df", "192.168.1.1", "1472", "en0"},
         "fits: a 1472-byte payload reached 192.168.1.1 through en0 unfragmented\n"},
        {{"ping-df", "192.168.1.1", "1473", "en0", "--timeout-ms", "500"},
         "does not fit: no reply to a 1473-byte payload sent to 192.168.1.1 through en0 with "
         "fragmentation forbidden\n"},
        {{"--json", "ping-df", "192.168.1.1", "1473", "en0"}, "{\"fits\":false,\"error\":null}\n"},
        {{"ping-df", "--", "-f", "56", "en0"}, "", "ulvexctl: Invalid target\n", 1},
        // A probe that could not run is no "does not fit".
        {{"ping-df", "2001:db8::1", "0", "en0"},
         "",
         "ulvexctl: ping6 exited 1: ping6: illegal datalen value -- 0\n",
         1},
        {{"ping-gateway", "192.168.1.1", "en0"},
         "warm median round trip to 192.168.1.1 via en0: 3.296 ms\n"},
        {{"ping-gateway", "192.168.1.5", "en0", "--count", "2"},
         "warm median round trip to 192.168.1.5 via en0: 5.000 ms\n"},
        {{"ping-gateway", "10.9.9.9", "en0", "--count", "3", "--spacing-ms", "50"},
         "no warm reply from 10.9.9.9 via en0\n"},
        {{"--json", "ping-gateway", "10.9.9.9", "en0", "--count", "3", "--spacing-ms", "50"},
         "{\"medianMillis\":null,\"error\":null}\n"},
        {{"--json", "ping-gateway", "--", "-f", "en0"},
         "{\"medianMillis\":null,\"error\":\"Invalid target\"}\n",
         "ulvexctl: Invalid target\n",
         1},
        {{"ikev2-log", "a b"}, "", "ulvexctl: Invalid server address\n", 1},
        // the shortest window (6 s) ends after the lines
        {{"ikev2-log", "10.0.0.1", "--minutes", "0"}, "", "no IKEv2 log lines about 10.0.0.1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        auto result = runCtl(mac, ctl, c.arguments);
        EXPECT_EQ(result.code, c.code) << result.err;
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
    }
    // Bounds the client knows are checked there, naming the flag and the bound.
    auto far = runCtl(mac, ctl, {"ping-gateway", "192.168.1.1", "en0", "--spacing-ms", "10"});
    EXPECT_EQ(far.code, 2);
    EXPECT_NE(far.err.find("--spacing-ms: must be 50…2000, not 10"), std::string::npos) << far.err;

    auto lines = runCtl(mac, ctl, {"ikev2-log", "vpn.example.com", "--minutes", "2"});
    EXPECT_EQ(lines.code, 0) << lines.err;
    EXPECT_NE(lines.out.find("NEIKEv2Provider: IKEv2 SA state 2 -> 3\n"), std::string::npos)
        << lines.out;
    EXPECT_NE(lines.out.find("NEIKEv2Provider: connecting to vpn.example.com\n"), std::string::npos)
        << lines.out;
    EXPECT_EQ(lines.out.find("nothing of interest"), std::string::npos);
    // two minutes back, as the helper's clock reads it a moment later: 121 seconds and 5 more
    const auto calls = mac.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back()["tool"], "/usr/bin/log");
    EXPECT_EQ(calls.back()["args"][2], "126s");

    for (const char* command : {"ping-df", "ping-gateway", "ikev2-log"}) {
        auto help = runCtl(mac, ctl, {command, "--help"});
        EXPECT_EQ(help.code, 0);
        EXPECT_NE(help.out.find(std::string("Example: ulvexctl ") + command), std::string::npos)
            << help.out;
    }
}

}  // namespace
}  // namespace ulvex::e2e
