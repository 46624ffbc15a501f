// ping and ping6 answer from the simulated path to their target; log show prints the simulated
// unified log.
#include <gtest/gtest.h>

#include <regex>

#include "support/SimulatedMac.h"

namespace ulvex::testing {
namespace {

const std::vector<std::string> dfPing{"-c",   "1",  "-W", "1000", "-s",
                                      "1473", "-D", "-b", "en0",  "192.168.1.1"};

TEST(PingPaths, EachTargetAnswersFromItsOwnPath) {
    SimulatedMac mac;
    ASSERT_EQ(mac.sim("net", {"192.168.1.1", "--rtt-ms", "4.5,1.25", "--mtu", "1400"}).code, 0);
    ASSERT_EQ(mac.sim("net", {"10.9.9.9", "--silent"}).code, 0);
    auto own = mac.run("/sbin/ping", {"-c", "3", "-i", "0.20", "-b", "en0", "192.168.1.1"});
    EXPECT_EQ(own.code, 0);
    EXPECT_EQ(own.out,
              "PING 192.168.1.1 (192.168.1.1): 56 data bytes\n"
              "64 bytes from 192.168.1.1: icmp_seq=0 ttl=57 time=4.500 ms\n"
              "64 bytes from 192.168.1.1: icmp_seq=1 ttl=57 time=1.250 ms\n"
              "64 bytes from 192.168.1.1: icmp_seq=2 ttl=57 time=4.500 ms\n"
              "\n--- 192.168.1.1 ping statistics ---\n"
              "3 packets transmitted, 3 packets received, 0.0% packet loss\n"
              "round-trip min/avg/max/stddev = 1.250/3.417/4.500/1.532 ms\n");
    // Another target keeps the network's own values.
    auto other = mac.run("/sbin/ping", {"-c", "1", "192.168.1.7"});
    EXPECT_NE(other.out.find("time=18.402 ms"), std::string::npos) << other.out;

    // A silent target: ping reports each missing reply when it sends the next echo.
    auto silent = mac.run("/sbin/ping", {"-c", "3", "-b", "en0", "10.9.9.9"});
    EXPECT_EQ(silent.code, 2);
    EXPECT_EQ(silent.out,
              "PING 10.9.9.9 (10.9.9.9): 56 data bytes\n"
              "Request timeout for icmp_seq 0\n"
              "Request timeout for icmp_seq 1\n"
              "\n--- 10.9.9.9 ping statistics ---\n"
              "3 packets transmitted, 0 packets received, 100.0% packet loss\n");
    auto silent6 = mac.run("/sbin/ping6", {"-c", "2", "-I", "en0", "2001:db8::9"});
    EXPECT_EQ(silent6.code, 0) << "not silenced";
    ASSERT_EQ(mac.sim("net", {"2001:db8::9", "--silent"}).code, 0);
    silent6 = mac.run("/sbin/ping6", {"-c", "2", "-I", "en0", "2001:db8::9"});
    EXPECT_EQ(silent6.code, 2);
    EXPECT_EQ(silent6.out.find("Request timeout"), std::string::npos) << "ping6 does not say";

    // --reset forgets; --answering undoes --silent.
    ASSERT_EQ(mac.sim("net", {"10.9.9.9", "--answering"}).code, 0);
    EXPECT_EQ(mac.run("/sbin/ping", {"-c", "1", "10.9.9.9"}).code, 0);
    ASSERT_EQ(mac.sim("net", {"192.168.1.1", "--reset"}).code, 0);
    EXPECT_NE(mac.run("/sbin/ping", {"-c", "1", "192.168.1.1"}).out.find("time=18.402 ms"),
              std::string::npos);
    EXPECT_EQ(mac.sim("net", {"192.168.1.1", "--mtu", "12"}).code, 2);
    EXPECT_EQ(mac.sim("net", {"192.168.1.1", "--rtt-ms", "1,x"}).code, 2);
}

TEST(PingPaths, ADontFragmentEchoThatDoesNotFit) {
    SimulatedMac mac;
    ASSERT_EQ(mac.sim("net", {"192.168.1.1", "--mtu", "1400"}).code, 0);
    // Beyond the path MTU: the hop's "frag needed" report with the IP header it quotes.
    auto hop = mac.run("/sbin/ping",
                       {"-c", "1", "-W", "1000", "-s", "1373", "-D", "-b", "en0", "192.168.1.1"});
    EXPECT_EQ(hop.code, 2);
    std::regex shape(
        "PING 192\\.168\\.1\\.1 \\(192\\.168\\.1\\.1\\): 1373 data bytes\n"
        "56 bytes from 192\\.168\\.1\\.1: frag needed and DF set \\(MTU 1400\\)\n"
        "Vr HL TOS  Len   ID Flg  off TTL Pro  cks      Src      Dst\n"
        " 4  5  00 0579 [0-9a-f]{4}   2 0000  40  01 [0-9a-f]{4} 192\\.168\\.1\\.20  "
        "192\\.168\\.1\\.1 \n"
        "\n--- 192\\.168\\.1\\.1 ping statistics ---\n"
        "1 packets transmitted, 0 packets received, 100\\.0% packet loss\n");
    EXPECT_TRUE(std::regex_match(hop.out, shape)) << hop.out;
    EXPECT_EQ(mac.run("/sbin/ping", {"-c", "1", "-s", "1373", "192.168.1.1"}).code, 0)
        << "may fragment";

    // Beyond the Mac's own link: the send itself fails.
    auto link = mac.run("/sbin/ping", dfPing);
    EXPECT_EQ(link.code, 2);
    EXPECT_EQ(link.err, "ping: sendto: Message too long\n");
    EXPECT_EQ(link.out.find("frag needed"), std::string::npos);
    auto link6 =
        mac.run("/sbin/ping6", {"-c", "1", "-s", "1500", "-D", "-I", "en0", "2001:db8::1"});
    EXPECT_EQ(link6.code, 2);
    EXPECT_EQ(link6.err, "ping6: sendmsg: Message too long\n");
}

TEST(PingPaths, RepliesLaterThanTheWaitAreNotShown) {
    SimulatedMac mac;
    ASSERT_EQ(mac.sim("net", {"192.168.1.1", "--rtt-ms", "2,800,3"}).code, 0);
    auto r = mac.run("/sbin/ping", {"-c", "3", "-W", "500", "192.168.1.1"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.find("icmp_seq=1 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("icmp_seq=2 ttl=57 time=3.000 ms"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("3 packets transmitted, 3 packets received"), std::string::npos)
        << "a late reply still counts";
}

TEST(LogShow, PrintsTheSimulatedLogInSyslogStyle) {
    SimulatedMac mac;
    ASSERT_EQ(mac.sim("log", {"add", "--sender", "NetworkExtension", "--subsystem",
                              "com.apple.networkextension", "--category", "ikev2", "--pid", "4242",
                              "--ago-ms", "10000", "IKEv2 SA state 2 -> 3"})
                  .code,
              0);
    ASSERT_EQ(mac.sim("log", {"add", "--level", "info", "info line"}).code, 0);
    ASSERT_EQ(mac.sim("log", {"add", "--level", "debug", "debug line"}).code, 0);
    ASSERT_EQ(mac.sim("log", {"add", "--ago-ms", "120000", "two minutes ago"}).code, 0);
    ASSERT_EQ(mac.sim("log", {"add", "--process", "racoon", "another process"}).code, 0);
    auto stdinLines = runProgram(SimulatedMac::simProgram(), {"log", mac.root(), "add", "-"},
                                 std::string("from stdin 1\n\nfrom stdin 2\n"),
                                 std::chrono::seconds(10), mac.scratch());
    ASSERT_EQ(stdinLines.code, 0) << stdinLines.err;

    auto all = mac.run("/usr/bin/log", {"show", "--last", "66s", "--info", "--debug", "--predicate",
                                        "process == \"NEIKEv2Provider\""});
    ASSERT_EQ(all.code, 0) << all.err;
    std::regex shape(
        "Filtering the log data using \"process == \"NEIKEv2Provider\"\"\n"
        // log show's default columns: timestamp, thread, type, activity, PID, TTL.
        "Timestamp                       Thread     Type        Activity             PID    TTL  \n"
        "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{6}[+-]\\d{4} 0x[0-9a-f]+ +Default     "
        "0x0                  4242   0    "
        "NEIKEv2Provider: \\(NetworkExtension\\) "
        "\\[com\\.apple\\.networkextension:ikev2\\] "
        "IKEv2 SA state 2 -> 3\n"
        ".* Info +0x0 +412 +0    NEIKEv2Provider: info line\n"
        ".* Debug +0x0 +412 +0    NEIKEv2Provider: debug line\n"
        ".*NEIKEv2Provider: from stdin 1\n"
        ".*NEIKEv2Provider: from stdin 2\n");
    EXPECT_TRUE(std::regex_match(all.out, shape)) << all.out;

    auto defaults = mac.run("/usr/bin/log", {"show", "--last", "5m", "--style", "syslog"});
    EXPECT_NE(defaults.out.find("Skipping info and debug messages"), std::string::npos);
    EXPECT_NE(defaults.out.find("two minutes ago"), std::string::npos);
    EXPECT_NE(defaults.out.find("racoon[412]: another process"), std::string::npos);
    EXPECT_EQ(defaults.out.find("info line"), std::string::npos);
    EXPECT_EQ(defaults.out.find("debug line"), std::string::npos);

    EXPECT_EQ(mac.run("/usr/bin/log", {"show", "--predicate", "process ~ \"x\""}).code, 64);
    EXPECT_EQ(mac.run("/usr/bin/log", {"stream"}).code, 64);
    ASSERT_EQ(mac.sim("log", {"clear"}).code, 0);
    EXPECT_EQ(mac.run("/usr/bin/log", {"show"}).out.find("NEIKEv2Provider"), std::string::npos);
}

}  // namespace
}  // namespace ulvex::testing
