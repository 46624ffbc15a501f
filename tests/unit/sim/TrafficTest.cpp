// Packets offered to the simulated pf through `ulvex-sim traffic`: evaluation order, quick,
// last match, skip, states and counters.
#include <gtest/gtest.h>

#include "support/SimulatedMac.h"

namespace ulvex::testing {
namespace {

const std::string blackoutAnchor = "com.apple/999.com.ulvex.desktop";
const std::string blackoutRules = "pass quick on lo0 all no state\nblock drop quick all\n";

// The stock hooks around the rules under test.
std::string mainRuleset(const std::string& before) {
    return "set skip on lo0\nscrub-anchor \"com.apple/*\"\n" + before +
           "anchor \"com.apple/*\"\nload anchor \"com.apple\" from \"/etc/pf.anchors/com.apple\"\n";
}

struct Setup {
    std::string main;                                          // empty: the stock ruleset
    std::vector<std::pair<std::string, std::string>> anchors;  // loaded in this order
};

struct Case {
    const char* name;
    Setup setup;
    std::vector<std::string> traffic;
    int expected;
};

TEST(Traffic, EvaluatesLikePf) {
    const std::vector<Case> cases{
        {"quick block in the blackout anchor", {"", {{blackoutAnchor, blackoutRules}}}, {}, 1},
        {"quick block drops icmp6 too",
         {"", {{blackoutAnchor, blackoutRules}}},
         {"--to", "2606:4700:4700::1111", "--proto", "icmp6"},
         1},
        {"quick pass in the main ruleset before the Apple call",
         {mainRuleset("pass out quick proto tcp from any to any port 443\n"),
          {{blackoutAnchor, blackoutRules}}},
         {},
         0},
        {"that pass does not cover icmp",
         {mainRuleset("pass out quick proto tcp from any to any port 443\n"),
          {{blackoutAnchor, blackoutRules}}},
         {"--proto", "icmp"},
         1},
        {"quick pass in an earlier sibling anchor",
         {"", {{"com.apple/100.other", "pass quick all\n"}, {blackoutAnchor, blackoutRules}}},
         {},
         0},
        {"a non-quick pass in an earlier sibling is overridden by the later quick block",
         {"", {{"com.apple/100.other", "pass all\n"}, {blackoutAnchor, blackoutRules}}},
         {},
         1},
        {"a quick pass in a later sibling comes too late",
         {"", {{blackoutAnchor, blackoutRules}, {"com.apple/zzz.other", "pass quick all\n"}}},
         {},
         1},
        {"last match wins without quick",
         {mainRuleset("block drop all\npass out proto tcp to 1.1.1.1 port 443\n"), {}},
         {},
         0},
        {"last match wins without quick, the other way round",
         {mainRuleset("pass out proto tcp to 1.1.1.1 port 443\nblock drop all\n"), {}},
         {},
         1},
        {"set skip on lo0 leaves loopback alone",
         {mainRuleset("block drop quick all\n"), {}},
         {"--to", "127.0.0.1"},
         0},
        {"no skip: loopback is filtered like the rest",
         {"block drop quick all\n", {}},
         {"--to", "127.0.0.1"},
         1},
        {"interface and address family must match",
         {mainRuleset("block drop quick on en1 all\nblock drop quick inet6 all\n"), {}},
         {},
         0},
        {"an isolation block covers only its subnet",
         {mainRuleset("pass quick on en0 inet from any to 192.168.1.1\n"
                      "block drop quick on en0 inet from 192.168.1.0/24 to 192.168.1.0/24\n"),
          {}},
         {"--to", "192.168.1.7"},
         1},
        {"and leaves the gateway reachable",
         {mainRuleset("pass quick on en0 inet from any to 192.168.1.1\n"
                      "block drop quick on en0 inet from 192.168.1.0/24 to 192.168.1.0/24\n"),
          {}},
         {"--to", "192.168.1.1"},
         0},
        {"an anchor called only on another interface is not entered",
         {mainRuleset("anchor \"foo\" on en1 all\n"), {{"foo", "block drop quick all\n"}}},
         {},
         0},
        {"an anchor called on the packet's interface is",
         {mainRuleset("anchor \"foo\" on en0 from any to any\n"),
          {{"foo", "block drop quick all\n"}}},
         {},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedMac mac;
        ASSERT_EQ(mac.pfctl({"-E"}).code, 0);
        if (!c.setup.main.empty()) {
            auto load = mac.pfctl({"-f", "-"}, c.setup.main);
            ASSERT_EQ(load.code, 0) << load.err;
        }
        for (const auto& [anchor, rules] : c.setup.anchors) {
            auto load = mac.pfctl({"-a", anchor, "-f", "-"}, rules);
            ASSERT_EQ(load.code, 0) << load.err;
        }
        auto r = mac.sim("traffic", c.traffic);
        EXPECT_EQ(r.code, c.expected) << r.out << r.err;
    }
}

TEST(Traffic, DisabledPfLetsEverythingOut) {
    SimulatedMac mac;
    ASSERT_EQ(mac.pfctl({"-a", blackoutAnchor, "-f", "-"}, blackoutRules).code, 0);
    EXPECT_EQ(mac.sim("traffic").code, 0);
    mac.pfctl({"-E"});
    EXPECT_EQ(mac.sim("traffic").code, 1);
}

TEST(Traffic, StateLetsTheFlowThroughUntilStatesAreFlushed) {
    SimulatedMac mac;
    mac.pfctl({"-E"});
    const std::vector<std::string> flow{"--to", "1.1.1.1", "--port", "443", "--src-port", "50000"};
    ASSERT_EQ(mac.sim("traffic", flow).code, 0);
    // the stock main ruleset matches nothing: pf's default pass keeps no state
    EXPECT_EQ(mac.pfctl({"-s", "state"}).out, "");

    ASSERT_EQ(mac.pfctl({"-f", "-"}, mainRuleset("pass out quick all\n")).code, 0);
    ASSERT_EQ(mac.sim("traffic", flow).code, 0);
    auto states = mac.pfctl({"-s", "state"}).out;
    EXPECT_NE(states.find("192.168.1.20:50000 -> 1.1.1.1:443"), std::string::npos) << states;

    ASSERT_EQ(mac.pfctl({"-f", "-"}, mainRuleset("block drop quick all\n")).code, 0);
    EXPECT_EQ(mac.sim("traffic", flow).code, 0) << "the state still stands";
    EXPECT_EQ(mac.sim("traffic", {"--src-port", "50001"}).code, 1) << "a new flow meets the rules";

    auto flushed = mac.pfctl({"-F", "states"});
    EXPECT_EQ(flushed.code, 0);
    EXPECT_EQ(mac.pfctl({"-s", "state"}).out, "");
    EXPECT_EQ(mac.sim("traffic", flow).code, 1);
}

TEST(Traffic, CountersRiseUnderTheVerboseListing) {
    SimulatedMac mac;
    mac.pfctl({"-E"});
    ASSERT_EQ(mac.pfctl({"-a", blackoutAnchor, "-f", "-"}, blackoutRules).code, 0);
    auto fresh = mac.pfctl({"-v", "-a", blackoutAnchor, "-sr"}).out;
    EXPECT_EQ(fresh,
              "pass quick on lo0 all no state\n"
              "  [ Evaluations: 0         Packets: 0         Bytes: 0           States: 0     ]\n"
              "block drop quick all\n"
              "  [ Evaluations: 0         Packets: 0         Bytes: 0           States: 0     ]\n");
    mac.sim("traffic");
    mac.sim("traffic", {"--proto", "icmp"});
    auto counted = mac.pfctl({"-v", "-a", blackoutAnchor, "-sr"}).out;
    EXPECT_EQ(counted,
              "pass quick on lo0 all no state\n"
              "  [ Evaluations: 2         Packets: 0         Bytes: 0           States: 0     ]\n"
              "block drop quick all\n"
              "  [ Evaluations: 2         Packets: 2         Bytes: 148         States: 0     ]\n");
    // "-vsr" is the same request, clustered
    EXPECT_EQ(mac.pfctl({"-a", blackoutAnchor, "-vsr"}).out, counted);
}

}  // namespace
}  // namespace ulvex::testing
