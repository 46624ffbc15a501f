// pfctl of the simulated Mac, driven as the helper drives it: through ROOT/sbin/pfctl.
#include <gtest/gtest.h>

#include <regex>

#include "support/SimulatedMac.h"

namespace ulvex::testing {
namespace {

const std::string blackoutAnchor = "com.apple/999.com.ulvex.desktop";
const std::string blackoutRules =
    "# ULVEX Hard Kill — loaded into com.apple/999.com.ulvex.desktop, transient.\n"
    "# The main ruleset is NOT touched; this is added and removed.\n"
    "pass quick on lo0 all no state\n"
    "block drop quick all\n";

std::string tokenFrom(const ToolResult& r) {
    std::smatch match;
    std::string text = r.out + "\n" + r.err;
    if (!std::regex_search(text, match, std::regex("Token : ([0-9]+)"))) return "";
    return match[1];
}

bool statusEnabled(const SimulatedMac& mac) {
    return mac.pfctl({"-s", "info"}).out.find("Status: Enabled for ") != std::string::npos;
}

TEST(Pfctl, StockMacListsTheAppleHooksAndAnchors) {
    SimulatedMac mac;
    auto rules = mac.pfctl({"-sr"});
    EXPECT_EQ(rules.code, 0);
    EXPECT_EQ(rules.out,
              "scrub-anchor \"com.apple/*\" all fragment reassemble\n"
              "anchor \"com.apple/*\" all\n");
    auto anchors = mac.pfctl({"-a", "com.apple", "-s", "Anchors"});
    EXPECT_EQ(anchors.out,
              "  com.apple/100.InternetSharing\n  com.apple/200.AirDrop\n"
              "  com.apple/250.ApplicationFirewall\n");
    auto info = mac.pfctl({"-s", "info"});
    EXPECT_EQ(info.code, 0);
    EXPECT_NE(info.out.find("Status: Disabled for 0 days"), std::string::npos) << info.out;
    // no sub-anchor of the stock configuration passes anything
    for (const char* anchor : {"com.apple", "com.apple/200.AirDrop"})
        EXPECT_EQ(mac.pfctl({"-a", anchor, "-sr"}).out.find("pass"), std::string::npos);
}

TEST(Pfctl, TwoReferencesKeepPfEnabledUntilBothAreHandedBack) {
    SimulatedMac mac;
    auto first = mac.pfctl({"-E"});
    auto second = mac.pfctl({"-E"});
    ASSERT_EQ(first.code, 0);
    ASSERT_EQ(second.code, 0);
    std::string a = tokenFrom(first), b = tokenFrom(second);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_NE(a, b);
    EXPECT_NE(first.err.find("Token : " + a), std::string::npos);  // on stderr, as pfctl does
    EXPECT_TRUE(statusEnabled(mac));
    // pfctl's columns: PID, process name, token, timestamp, under the TOKENS title.
    auto references = mac.pfctl({"-s", "References"});
    EXPECT_EQ(references.code, 0);
    const std::regex layout(
        "TOKENS:\nPID      Process Name                 TOKEN                    TIMESTAMP\n"
        "([0-9]+ +pfctl {24}[0-9]+ +[0-9]+ days [0-9]{2}:[0-9]{2}:[0-9]{2}\n){2}");
    EXPECT_TRUE(std::regex_match(references.out, layout)) << references.out;
    EXPECT_NE(references.out.find(" " + a + " "), std::string::npos);

    EXPECT_EQ(mac.pfctl({"-X", a}).code, 0);
    EXPECT_TRUE(statusEnabled(mac));
    EXPECT_EQ(mac.pfctl({"-X", b}).code, 0);
    EXPECT_FALSE(statusEnabled(mac));
    EXPECT_EQ(mac.pfctl({"-s", "References"}).out, "No pf starter references held\n");

    auto again = mac.pfctl({"-X", a});  // already handed back
    EXPECT_NE(again.code, 0);
    EXPECT_FALSE(again.err.empty());
    EXPECT_NE(mac.pfctl({"-X", "12345"}).code, 0);
}

TEST(Pfctl, PlainEnableAnswersAlreadyEnabledTheSecondTime) {
    SimulatedMac mac;
    EXPECT_EQ(mac.pfctl({"-e"}).code, 0);
    auto second = mac.pfctl({"-e"});
    EXPECT_EQ(second.code, 1);
    EXPECT_NE(second.err.find("pfctl: pf already enabled"), std::string::npos);
    // a reference taken and handed back does not undo the plain enable
    auto token = tokenFrom(mac.pfctl({"-E"}));
    EXPECT_EQ(mac.pfctl({"-X", token}).code, 0);
    EXPECT_TRUE(statusEnabled(mac));
    EXPECT_EQ(mac.pfctl({"-d"}).code, 0);
    EXPECT_FALSE(statusEnabled(mac));
}

TEST(Pfctl, AnchorIsLoadedListedAndFlushedWithoutTouchingTheMainRuleset) {
    SimulatedMac mac;
    std::string mainBefore = mac.pfctl({"-sr"}).out;
    auto loaded = mac.pfctl({"-a", blackoutAnchor, "-f", "-"}, blackoutRules);
    ASSERT_EQ(loaded.code, 0);
    // Every -f warns; it is no failure.
    EXPECT_EQ(loaded.err,
              "pfctl: Use of -f option, could result in flushing of rules\n"
              "present in the main ruleset added by the system at startup.\n"
              "See /etc/pf.conf for further details.\n\n");

    auto listed = mac.pfctl({"-a", blackoutAnchor, "-sr"});
    EXPECT_EQ(listed.code, 0);
    EXPECT_EQ(listed.out, "pass quick on lo0 all no state\nblock drop quick all\n");
    EXPECT_NE(
        mac.pfctl({"-a", "com.apple", "-s", "Anchors"}).out.find("  " + blackoutAnchor + "\n"),
        std::string::npos);
    EXPECT_EQ(mac.pfctl({"-sr"}).out, mainBefore);

    EXPECT_EQ(mac.pfctl({"-a", blackoutAnchor, "-F", "rules"}).code, 0);
    auto gone = mac.pfctl({"-a", blackoutAnchor, "-sr"});
    EXPECT_EQ(gone.out, "");
    EXPECT_EQ(gone.err, "pfctl: DIOCGETRULES: Invalid argument\n");
    EXPECT_EQ(gone.code, 0);
    EXPECT_EQ(mac.pfctl({"-a", "com.apple", "-s", "Anchors"}).out.find(blackoutAnchor),
              std::string::npos);
    EXPECT_EQ(mac.pfctl({"-sr"}).out, mainBefore);
}

TEST(Pfctl, RulesetWithAnErrorIsRefusedAndNothingChanges) {
    SimulatedMac mac;
    ASSERT_EQ(mac.pfctl({"-a", blackoutAnchor, "-f", "-"}, blackoutRules).code, 0);
    auto before = mac.state("pf");
    struct Case {
        std::vector<std::string> args;
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases{
        {{"-f", "-"}, "set skip on lo0\npass quick on en0 frm any\n", "stdin:2: syntax error"},
        {{"-f", "-"}, "pass quick on en0 proto icmp from any port 80 to any\n", "stdin:1:"},
        {{"-f", "-"},
         "anchor \"com.apple/*\"\nload anchor \"x\" from \"/etc/none\"\n",
         "/etc/none"},
        {{"-a", blackoutAnchor, "-f", "-"}, "block drop quick al\n", "stdin:1: syntax error"},
        {{"-f", "/etc/missing.conf"}, "", "/etc/missing.conf"},
    };
    for (const auto& c : cases) {
        auto r = mac.pfctl(c.args, c.text);
        EXPECT_EQ(r.code, 1) << c.text;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(mac.state("pf"), before);
}

TEST(Pfctl, TakeOverRulesetRoundTripsThroughTheListing) {
    SimulatedMac mac;
    const std::string ruleset =
        "set skip on lo0\n\n"
        "scrub-anchor \"com.apple/*\"\nnat-anchor \"com.apple/*\"\nrdr-anchor \"com.apple/*\"\n"
        "dummynet-anchor \"com.apple/*\"\n\n"
        "pass quick on en0 proto udp from any port 68 to any port 67\n"
        "pass quick on en0 inet from 192.168.1.1 to any\n"
        "block drop quick on en0 inet from 192.168.1.0/24 to 192.168.1.0/24\n"
        "pass quick on en0 inet6 proto ipv6-icmp icmp6-type { 133, 134, 135, 136, 137 }\n"
        "pass quick on en0 inet6 from fe80::1 to any\n"
        "block drop quick on en0 inet6 from fe80::/10 to fe80::/10\n\n"
        "anchor \"com.apple/*\"\n"
        "load anchor \"com.apple\" from \"/etc/pf.anchors/com.apple\"\n";
    ASSERT_EQ(mac.pfctl({"-f", "-"}, ruleset).code, 0);
    auto listing = mac.pfctl({"-sr"}).out;
    EXPECT_EQ(listing,
              "scrub-anchor \"com.apple/*\" all fragment reassemble\n"
              "pass quick on en0 proto udp from any port = bootpc to any port = bootps keep "
              "state\n"
              "pass quick on en0 inet from 192.168.1.1 to any flags S/SA keep state\n"
              "block drop quick on en0 inet from 192.168.1.0/24 to 192.168.1.0/24\n"
              "pass quick on en0 inet6 proto ipv6-icmp all icmp6-type routersol keep state\n"
              "pass quick on en0 inet6 proto ipv6-icmp all icmp6-type routeradv keep state\n"
              "pass quick on en0 inet6 proto ipv6-icmp all icmp6-type neighbrsol keep state\n"
              "pass quick on en0 inet6 proto ipv6-icmp all icmp6-type neighbradv keep state\n"
              "pass quick on en0 inet6 proto ipv6-icmp all icmp6-type redir keep state\n"
              "pass quick on en0 inet6 from fe80::1 to any flags S/SA keep state\n"
              "block drop quick on en0 inet6 from fe80::/10 to fe80::/10\n"
              "anchor \"com.apple/*\" all\n");
    // pfctl's listing is itself a ruleset pfctl accepts, and lists the same way
    ASSERT_EQ(mac.pfctl({"-f", "-"}, listing).code, 0);
    EXPECT_EQ(mac.pfctl({"-sr"}).out, listing);
    // the stock file loads the stock ruleset back
    ASSERT_EQ(mac.pfctl({"-f", "/etc/pf.conf"}).code, 0);
    EXPECT_EQ(mac.pfctl({"-sr"}).out,
              "scrub-anchor \"com.apple/*\" all fragment reassemble\nanchor \"com.apple/*\" all\n");
}

// Each rule as pfctl's printer shows it: "block drop" for a plain block, ports by their names in
// the Mac's /etc/services (by number where it has none), "all" for hosts that narrow nothing,
// host bits masked off, anchor calls with their filter options.
TEST(Pfctl, ListsRulesAsPfctlPrintsThem) {
    SimulatedMac mac;
    const std::vector<std::pair<std::string, std::string>> cases{
        {"block all", "block drop all"},
        {"block quick on en0 all", "block drop quick on en0 all"},
        {"set block-policy return\nblock in all", "block return in all"},
        {"block return out quick proto tcp from any to any port 22",
         "block return out quick proto tcp from any to any port = ssh"},
        {"pass out proto udp from any to any port 53",
         "pass out proto udp from any to any port = domain keep state"},
        {"pass out proto tcp from any to any port = domain",
         "pass out proto tcp from any to any port = domain flags S/SA keep state"},
        {"pass out proto tcp from any port 443 to any port 8443",
         "pass out proto tcp from any port = https to any port = 8443 flags S/SA keep state"},
        {"pass quick on en0 inet6 proto udp from any port 546 to any port 547",
         "pass quick on en0 inet6 proto udp from any port = dhcpv6-client to any port = "
         "dhcpv6-server keep state"},
        {"block drop quick on en0 inet from 0.0.0.0/0 to 0.0.0.0/0",
         "block drop quick on en0 inet all"},
        {"pass quick from 10.1.2.3/8 to any",
         "pass quick inet from 10.0.0.0/8 to any flags S/SA keep state"},
        {"pass quick inet6 from 2001:db8::5/64 to ! fe80::/10",
         "pass quick inet6 from 2001:db8::/64 to ! fe80::/10 flags S/SA keep state"},
        {"pass quick on lo0 all no state", "pass quick on lo0 all no state"},
        {"anchor \"foo\" on en0 from any to any", "anchor \"foo\" on en0 all"},
        {"anchor \"bar\" in on en0 inet proto tcp from any to any port 80",
         "anchor \"bar\" in on en0 inet proto tcp from any to any port = http"},
    };
    for (const auto& [rule, listed] : cases) {
        SCOPED_TRACE(rule);
        auto load = mac.pfctl({"-a", "t", "-f", "-"}, rule + "\n");
        ASSERT_EQ(load.code, 0) << load.err;
        auto listing = mac.pfctl({"-a", "t", "-sr"}).out;
        EXPECT_EQ(listing, listed + "\n");
        // and the listing reads back as the same rule
        ASSERT_EQ(mac.pfctl({"-a", "t", "-f", "-"}, listing).code, 0);
        EXPECT_EQ(mac.pfctl({"-a", "t", "-sr"}).out, listing);
    }
    // A port name the Mac's /etc/services does not know is refused.
    EXPECT_EQ(mac.pfctl({"-a", "t", "-f", "-"}, "pass proto tcp to any port nosuchservice\n").code,
              1);

    // The same constructs in the main ruleset, ahead of Apple's anchors.
    const std::string main =
        "anchor \"foo\" on en0 from any to any\nblock quick on en1 all\nanchor \"com.apple/*\"\n";
    ASSERT_EQ(mac.pfctl({"-f", "-"}, main).code, 0);
    EXPECT_EQ(
        mac.pfctl({"-sr"}).out,
        "anchor \"foo\" on en0 all\nblock drop quick on en1 all\nanchor \"com.apple/*\" all\n");
}

TEST(Pfctl, InfoPrintsTheStatusAndStateTableLikePfctl) {
    SimulatedMac mac;
    auto info = mac.pfctl({"-s", "info"}).out;
    auto lines = std::vector<std::string>();
    for (std::size_t at = 0; at < info.size();) {
        auto end = info.find('\n', at);
        lines.push_back(info.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(lines.size(), 4u) << info;
    EXPECT_TRUE(lines[0].starts_with("Status: Disabled for 0 days 00:00:0")) << lines[0];
    EXPECT_EQ(lines[0].size(), 59u);  // "%-44s%15s"
    EXPECT_TRUE(lines[0].ends_with("  Debug: Urgent"));
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "State Table                          Total             Rate");
    EXPECT_EQ(lines[3], "  current entries                        0               ");
}

}  // namespace
}  // namespace ulvex::testing
