// ping, ping6 and nc answer from the pf model and the simulated network.
#include <gtest/gtest.h>

#include <chrono>

#include "support/SimulatedMac.h"

namespace ulvex::testing {
namespace {

struct Probe {
    std::string path;
    std::vector<std::string> args;
};

// The outbound probes the blackout proof runs.
const std::vector<Probe> proofProbes{
    {"/sbin/ping", {"-c", "1", "-t", "1", "1.1.1.1"}},
    {"/sbin/ping6", {"-c", "1", "-i", "1", "2606:4700:4700::1111"}},
    {"/usr/bin/nc", {"-z", "-G", "2", "-w", "2", "1.1.1.1", "443"}},
};

TEST(Probes, GetOutUntilTheBlackoutIsLoadedAndEnforced) {
    SimulatedMac mac;
    for (const auto& probe : proofProbes)
        EXPECT_EQ(mac.run(probe.path, probe.args).code, 0) << probe.path;
    ASSERT_EQ(mac.pfctl({"-a", "com.apple/999.x", "-f", "-"},
                        "pass quick on lo0 all no state\nblock drop quick all\n")
                  .code,
              0);
    for (const auto& probe : proofProbes)
        EXPECT_EQ(mac.run(probe.path, probe.args).code, 0) << "pf is not enabled yet";
    mac.pfctl({"-E"});
    for (const auto& probe : proofProbes)
        EXPECT_NE(mac.run(probe.path, probe.args).code, 0) << probe.path;
    // dropped only where the rules say: an anchor that blocks only ICMP lets TCP out
    mac.pfctl({"-a", "com.apple/999.x", "-f", "-"},
              "block drop quick proto icmp all\nblock drop quick proto ipv6-icmp all\n");
    EXPECT_NE(mac.run(proofProbes[0].path, proofProbes[0].args).code, 0);
    EXPECT_NE(mac.run(proofProbes[1].path, proofProbes[1].args).code, 0);
    EXPECT_EQ(mac.run(proofProbes[2].path, proofProbes[2].args).code, 0);
}

double secondsFor(const SimulatedMac& mac, const Probe& probe) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_NE(mac.run(probe.path, probe.args).code, 0) << probe.path << " got through";
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A blocked probe takes the time the real tool waits: ping -t 1 ends after its second, nc gives
// up at its -G connect timeout, and ping6 (no -t) waits 10 s for the reply of its last echo after
// the one-second interval. The shortened Mac keeps the proportions; a real one the seconds.
TEST(Probes, ABlockedProbeTakesAsLongAsTheRealToolWaits) {
    SimulatedMac mac;
    ASSERT_EQ(mac.pfctl({"-f", "-"}, "block drop out quick all\n").code, 0);
    mac.pfctl({"-E"});
    EXPECT_GE(secondsFor(mac, proofProbes[0]), 0.01);
    EXPECT_GE(secondsFor(mac, proofProbes[1]), 0.11);
    EXPECT_GE(secondsFor(mac, proofProbes[2]), 0.02);
    // A silent target: ping -c 2 sends its second echo after a second and then waits -W.
    ASSERT_EQ(mac.sim("net", {"192.168.1.9", "--silent"}).code, 0);
    EXPECT_GE(secondsFor(mac, {"/sbin/ping", {"-c", "2", "-W", "500", "192.168.1.9"}}), 0.025);
    ASSERT_EQ(mac.sim("waits", {"real"}).code, 0);
    double real = secondsFor(mac, proofProbes[0]);
    EXPECT_GE(real, 1.0);
    EXPECT_LT(real, 3.0) << "-t 1 ends the run; without it ping would wait 10 s more";
}

TEST(Probes, PingPrintsRepliesAndStatisticsLikePing) {
    SimulatedMac mac;
    ASSERT_EQ(mac.sim("state", {"net", "--set", "/rttMillis=[10.1,2.0,3.0]"}).code, 0);
    auto r =
        mac.run("/sbin/ping", {"-c", "4", "-i", "0.20", "-W", "1000", "-b", "en0", "192.168.1.1"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out,
              "PING 192.168.1.1 (192.168.1.1): 56 data bytes\n"
              "64 bytes from 192.168.1.1: icmp_seq=0 ttl=57 time=10.100 ms\n"
              "64 bytes from 192.168.1.1: icmp_seq=1 ttl=57 time=2.000 ms\n"
              "64 bytes from 192.168.1.1: icmp_seq=2 ttl=57 time=3.000 ms\n"
              "64 bytes from 192.168.1.1: icmp_seq=3 ttl=57 time=10.100 ms\n"
              "\n--- 192.168.1.1 ping statistics ---\n"
              "4 packets transmitted, 4 packets received, 0.0% packet loss\n"
              "round-trip min/avg/max/stddev = 2.000/6.300/10.100/3.816 ms\n");
    auto v6 = mac.run("/sbin/ping6", {"-c", "2", "-B", "en0", "fe80::1%en0"});
    EXPECT_EQ(v6.code, 0);
    EXPECT_NE(v6.out.find("icmp_seq=1 hlim=57 time=2.000 ms"), std::string::npos) << v6.out;
}

TEST(Probes, DontFragmentPingFailsAbovePathMTUAndUnknownInterfacesOrHostsFail) {
    SimulatedMac mac;
    ASSERT_EQ(mac.sim("state", {"net", "--set", "/pathMTU=1400"}).code, 0);
    auto df = [&](const std::string& payload) {
        return mac
            .run("/sbin/ping",
                 {"-c", "1", "-W", "1000", "-s", payload, "-D", "-b", "en0", "192.168.1.1"})
            .code;
    };
    EXPECT_EQ(df("1372"), 0);  // 1372 + 8 + 20 = 1400
    EXPECT_EQ(df("1373"), 2);
    EXPECT_EQ(mac.run("/sbin/ping", {"-c", "1", "-s", "1472", "192.168.1.1"}).code, 0)
        << "may fragment";
    EXPECT_NE(mac.run("/sbin/ping", {"-c", "1", "-b", "en9", "192.168.1.1"}).code, 0);
    EXPECT_NE(mac.run("/sbin/ping", {"-c", "1", "gateway.example"}).code, 0);
    EXPECT_NE(mac.run("/usr/bin/nc", {"-z", "1.1.1.1"}).code, 0);
    ASSERT_EQ(mac.sim("state", {"net", "--set", "/online=false"}).code, 0);
    EXPECT_EQ(mac.run("/sbin/ping", {"-c", "1", "1.1.1.1"}).code, 2) << "no route";
}

// getopt as the Mac's tools read it: options end at the first operand, ping6's -W is a flag;
// ping's usage errors are 64 and an unknown host 68, every error of ping6 (and a bad bound
// interface of either) is 1. `usage` marks the runs that print the synopsis.
TEST(Probes, PingAndPing6ReadTheirOptionsAsTheMacsDo) {
    SimulatedMac mac;
    struct Case {
        const char* what;
        std::string tool;
        std::vector<std::string> args;
        int code;
        bool usage = false;
    };
    const Case cases[] = {
        {"ping6 with -W as a wait: 1000 ends the options",
         "/sbin/ping6",
         {"-c", "1", "-W", "1000", "-s", "1232", "-D", "-I", "en0", "2001:db8::1"},
         1},
        {"the gateway line of old",
         "/sbin/ping6",
         {"-c", "3", "-i", "0.20", "-W", "1000", "-I", "en0", "2001:db8::1"},
         1},
        {"ping6 bound with -B",
         "/sbin/ping6",
         {"-c", "1", "-s", "1232", "-D", "-B", "en0", "2001:db8::1"},
         0},
        {"clustered flags and an attached value",
         "/sbin/ping6",
         {"-Dqc1", "-Ben0", "2001:db8::1"},
         0},
        {"ping6's -W is a node information query nobody answers",
         "/sbin/ping6",
         {"-c", "1", "-W", "2001:db8::1"},
         2},
        {"ping6 bound to an interface the Mac lacks",
         "/sbin/ping6",
         {"-c", "1", "-B", "en9", "2001:db8::1"},
         1},
        {"ping6's -b is a buffer size, not an interface",
         "/sbin/ping6",
         {"-c", "1", "-b", "en9", "2001:db8::1"},
         0},
        {"a hop that is an address", "/sbin/ping6", {"-c", "1", "2001:db8::2", "2001:db8::1"}, 0},
        {"an option after the host is the host",
         "/sbin/ping6",
         {"-c", "1", "2001:db8::1", "-D"},
         1},
        {"ping6 refuses an empty echo", "/sbin/ping6", {"-c", "1", "-s", "0", "2001:db8::1"}, 1},
        {"ping6 to a host that does not resolve", "/sbin/ping6", {"-c", "1", "nowhere.invalid"}, 1},
        {"ping bound to an interface the Mac lacks",
         "/sbin/ping",
         {"-c", "1", "-b", "en9", "192.168.1.1"},
         1},
        {"ping to a host that does not resolve", "/sbin/ping", {"-c", "1", "nowhere.invalid"}, 68},
        {"ping takes an empty echo", "/sbin/ping", {"-c", "1", "-s", "0", "192.168.1.1"}, 0},
        {"an unknown option", "/sbin/ping6", {"-c", "1", "-x", "2001:db8::1"}, 1, true},
        {"-c without its value", "/sbin/ping6", {"-c"}, 1, true},
        {"no host", "/sbin/ping6", {"-c", "1"}, 1, true},
        {"a count of 0", "/sbin/ping6", {"-c", "0", "2001:db8::1"}, 1},
        {"ping takes one host", "/sbin/ping", {"-c", "1", "192.168.1.1", "192.168.1.2"}, 64, true},
        {"ping with its -W wait",
         "/sbin/ping",
         {"-c", "1", "-W", "1000", "-s", "1472", "-D", "-b", "en0", "192.168.1.1"},
         0},
        {"ping's -B is its -b", "/sbin/ping", {"-c", "1", "-B", "en0", "192.168.1.1"}, 0},
        {"a count that is not a number", "/sbin/ping", {"-c", "1x", "192.168.1.1"}, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = mac.run(c.tool, c.args);
        EXPECT_EQ(r.code, c.code) << r.err;
        if (c.usage) {
            EXPECT_NE(r.err.find("usage: " + c.tool.substr(6)), std::string::npos) << r.err;
            EXPECT_EQ(r.out, "");
        }
    }
}

}  // namespace
}  // namespace ulvex::testing
