#include "pf/PFRuleBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "pf/StatePaths.h"

namespace ulvex {
namespace {

using pf::LANIsolationParams;
using pf::ValidationError;

LANIsolationParams workedExample() {
    return {"en0",         "192.168.1.1",          "192.168.1.77/24",   {"192.168.1.2"},
            "fe80::1%en0", {"2001:db8:0:1::5/64"}, {"2001:db8:0:1::53"}};
}

LANIsolationParams plainV4() {
    return {"en0", "192.168.1.1", "192.168.1.0/24", {}, {}, {}, {}};
}

const std::string header =
    "#\n"
    "# ULVEX pf take-over ruleset — generated, transient.\n"
    "# Loaded via `pfctl -f -` while ULVEX is enforcing (LAN isolation or\n"
    "# Hard Kill); the stock /etc/pf.conf is reloaded on disengage.\n"
    "# Do not edit by hand.\n"
    "#\n"
    "set skip on lo0\n"
    "\n"
    "scrub-anchor \"com.apple/*\"\n"
    "nat-anchor \"com.apple/*\"\n"
    "rdr-anchor \"com.apple/*\"\n"
    "dummynet-anchor \"com.apple/*\"\n";

const std::string tail =
    "anchor \"com.apple/*\"\n"
    "load anchor \"com.apple\" from \"/etc/pf.anchors/com.apple\"\n";

TEST(PFRuleBuilder, WorkedExampleIsByteExact) {
    const std::string expected =
        header +
        "\n"
        "# --- ULVEX LAN isolation (IPv4) ---\n"
        "# interface=en0 gateway=192.168.1.1 subnet=192.168.1.0/24\n"
        "# Keep DHCP (broadcast — can't be pinned to the gateway).\n"
        "pass quick on en0 proto udp from any port 68 to any port 67\n"
        "pass quick on en0 proto udp from any port 67 to any port 68\n"
        "# Gateway reachable both ways (internet path + DNS-via-router).\n"
        "pass quick on en0 inet from 192.168.1.1 to any\n"
        "pass quick on en0 inet from any to 192.168.1.1\n"
        "# In-subnet resolvers (e.g. Pi-hole) — keep DNS alive.\n"
        "pass quick on en0 inet from 192.168.1.2 to any\n"
        "pass quick on en0 inet from any to 192.168.1.2\n"
        "# Block INTRA-LAN only (both endpoints local). Silent drop.\n"
        "block drop quick on en0 inet from 192.168.1.0/24 to 192.168.1.0/24\n"
        "\n"
        "# --- ULVEX LAN isolation (IPv6) ---\n"
        "# DHCPv6 (can't be pinned to the gateway).\n"
        "pass quick on en0 inet6 proto udp from any port 546 to any port 547\n"
        "pass quick on en0 inet6 proto udp from any port 547 to any port 546\n"
        "# NDP / Router Advertisement — without these the v6 stack dies.\n"
        "pass quick on en0 inet6 proto ipv6-icmp icmp6-type { 133, 134, 135, 136, 137 }\n"
        "# v6 gateway (link-local) both ways.\n"
        "pass quick on en0 inet6 from fe80::1 to any\n"
        "pass quick on en0 inet6 from any to fe80::1\n"
        "# In-prefix resolvers — keep v6 DNS alive (load-bearing).\n"
        "pass quick on en0 inet6 from 2001:db8:0:1::53 to any\n"
        "pass quick on en0 inet6 from any to 2001:db8:0:1::53\n"
        "# Block INTRA-LAN v6 per prefix (both endpoints local).\n"
        "block drop quick on en0 inet6 from 2001:db8:0:1::/64 to 2001:db8:0:1::/64\n"
        "block drop quick on en0 inet6 from fe80::/10 to fe80::/10\n"
        "\n" +
        tail;
    const std::string rendered = pf::PFRuleBuilder::renderFullRuleset(workedExample());
    EXPECT_EQ(rendered, expected);
    EXPECT_EQ(std::count(rendered.begin(), rendered.end(), '\n'), 45);
    EXPECT_EQ(rendered.back(), '\n');
    // The isolation rules alone: lines 14 to 42, no final line feed.
    const std::string rules = pf::PFRuleBuilder::renderIsolationRules(workedExample());
    EXPECT_NE(rules.back(), '\n');
    EXPECT_EQ(header + "\n" + rules + "\n\n" + tail, expected);
}

TEST(PFRuleBuilder, SectionsFollowWhatWasAskedFor) {
    // No IPv6 at all: no IPv6 section and no blank line for it; no resolvers: no resolver comment.
    const std::string v4Only = pf::PFRuleBuilder::renderIsolationRules(plainV4());
    EXPECT_EQ(v4Only,
              "# --- ULVEX LAN isolation (IPv4) ---\n"
              "# interface=en0 gateway=192.168.1.1 subnet=192.168.1.0/24\n"
              "# Keep DHCP (broadcast — can't be pinned to the gateway).\n"
              "pass quick on en0 proto udp from any port 68 to any port 67\n"
              "pass quick on en0 proto udp from any port 67 to any port 68\n"
              "# Gateway reachable both ways (internet path + DNS-via-router).\n"
              "pass quick on en0 inet from 192.168.1.1 to any\n"
              "pass quick on en0 inet from any to 192.168.1.1\n"
              "# Block INTRA-LAN only (both endpoints local). Silent drop.\n"
              "block drop quick on en0 inet from 192.168.1.0/24 to 192.168.1.0/24");

    // Only an IPv6 gateway: DHCPv6, NDP, the gateway lines, the block comment and fe80::/10.
    auto gatewayOnly = plainV4();
    gatewayOnly.gatewayV6 = "FE80:0:0::1%en0";
    const std::string withGateway = pf::PFRuleBuilder::renderIsolationRules(gatewayOnly);
    EXPECT_EQ(withGateway, v4Only +
                               "\n\n"
                               "# --- ULVEX LAN isolation (IPv6) ---\n"
                               "# DHCPv6 (can't be pinned to the gateway).\n"
                               "pass quick on en0 inet6 proto udp from any port 546 to any port "
                               "547\n"
                               "pass quick on en0 inet6 proto udp from any port 547 to any port "
                               "546\n"
                               "# NDP / Router Advertisement — without these the v6 stack dies.\n"
                               "pass quick on en0 inet6 proto ipv6-icmp icmp6-type { 133, 134, "
                               "135, 136, 137 }\n"
                               "# v6 gateway (link-local) both ways.\n"
                               "pass quick on en0 inet6 from fe80::1 to any\n"
                               "pass quick on en0 inet6 from any to fe80::1\n"
                               "# Block INTRA-LAN v6 per prefix (both endpoints local).\n"
                               "block drop quick on en0 inet6 from fe80::/10 to fe80::/10");

    // Resolvers are normalised; the subnet of "0.0.0.0/0" lets any gateway in.
    LANIsolationParams wide{"en0", "10.9.8.7", "0.0.0.0/0", {"192.168.001.002"}, {}, {}, {}};
    EXPECT_TRUE(pf::PFRuleBuilder::validate(wide).has_value());
    const std::string wideRules = pf::PFRuleBuilder::renderIsolationRules(wide);
    EXPECT_NE(wideRules.find("pass quick on en0 inet from 192.168.1.2 to any\n"),
              std::string::npos);
    EXPECT_TRUE(wideRules.ends_with("block drop quick on en0 inet from 0.0.0.0/0 to 0.0.0.0/0"));
}

TEST(PFRuleBuilder, SuspendedAndBlackoutRulesets) {
    const std::string suspended = pf::PFRuleBuilder::renderIsolationSuspendedRuleset();
    EXPECT_EQ(suspended, header +
                             "\n"
                             "# --- LAN isolation SUSPENDED while Hard Kill is engaged ---\n"
                             "# Its pass rules would be evaluated before the anchor that\n"
                             "# carries the blackout, and `quick` makes the first match final.\n"
                             "\n" +
                             tail);
    EXPECT_EQ(suspended.find("\npass"), std::string::npos);

    EXPECT_EQ(pf::PFRuleBuilder::hardKillAnchorRuleset(),
              "# ULVEX Hard Kill — loaded into " + pf::blackoutAnchor +
                  ", transient.\n"
                  "# The main ruleset is NOT touched; this is added and removed.\n"
                  "pass quick on lo0 all no state\n"
                  "block drop quick all\n");

    // Concurrent first uses all see the one shared text.
    std::vector<const std::string*> seen(8);
    std::vector<std::thread> threads;
    for (auto& slot : seen) {
        threads.emplace_back([&slot] { slot = &pf::PFRuleBuilder::hardKillAnchorRuleset(); });
    }
    for (auto& thread : threads)
        thread.join();
    for (auto* pointer : seen)
        EXPECT_EQ(pointer, seen.front());
}

TEST(PFRuleBuilder, AddressParsers) {
    struct V4Case {
        const char* text;
        std::optional<std::uint32_t> value;
    };
    for (const auto& c : std::vector<V4Case>{
             {"192.168.1.1", 0xC0A80101u},
             {"192.168.001.002", 0xC0A80102u},
             {"0.0.0.0", 0u},
             {"255.255.255.255", 0xFFFFFFFFu},
             {"192.168.1", std::nullopt},
             {"192.168.1.256", std::nullopt},
             {"1.2.3.4.5", std::nullopt},
             {"0001.1.1.1", std::nullopt},
             {"1..2.3", std::nullopt},
             {"1.2.3.", std::nullopt},
             {"1.2.3.+4", std::nullopt},
             {" 1.2.3.4", std::nullopt},
             {"", std::nullopt},
         }) {
        EXPECT_EQ(pf::PFRuleBuilder::parseIPv4(c.text), c.value) << c.text;
    }
    EXPECT_EQ(pf::PFRuleBuilder::ipv4String(0xC0A80102u), "192.168.1.2");

    using Net = pf::PFRuleBuilder::IPv4Network;
    struct CIDRCase {
        const char* text;
        std::optional<Net> value;
    };
    for (const auto& c : std::vector<CIDRCase>{
             {"10.0.0.0/8", Net{0x0A000000u, 8}},
             {"192.168.1.77/24", Net{0xC0A80100u, 24}},
             {"10.1.2.3/0", Net{0, 0}},
             {"10.1.2.3/32", Net{0x0A010203u, 32}},
             {"10.1.2.3/33", std::nullopt},
             {"10.1.2.3/", std::nullopt},
             {"10.1.2.3", std::nullopt},
             {"10.1.2.3/8/8", std::nullopt},
             {"10.1.2.3/99999999999999999999", std::nullopt},
             {"10.1.2/8", std::nullopt},
         }) {
        EXPECT_EQ(pf::PFRuleBuilder::parseCIDRv4(c.text), c.value) << c.text;
    }

    struct V6Case {
        const char* text;
        std::optional<std::string> normalized;
        std::optional<std::string> cidr;
    };
    for (const auto& c : std::vector<V6Case>{
             {"FE80:0:0::1%en0", "fe80::1", std::nullopt},
             {"2001:db8:0:1::53", "2001:db8:0:1::53", std::nullopt},
             {"fe80::zz", std::nullopt, std::nullopt},
             {"2001:db8:0:1::5/64", std::nullopt, "2001:db8:0:1::/64"},
             {"fe80::1%en0/64", "fe80::1", "fe80::/64"},
             {"2001:db8::1/0", std::nullopt, "::/0"},
             {"2001:db8::ffff/125", std::nullopt, "2001:db8::fff8/125"},
             {"2001:db8::1/128", std::nullopt, "2001:db8::1/128"},
             {"2001:db8::1/129", std::nullopt, std::nullopt},
             {"2001:db8::1/", std::nullopt, std::nullopt},
             {"2001:db8::1", "2001:db8::1", std::nullopt},
         }) {
        EXPECT_EQ(pf::PFRuleBuilder::normalizedIPv6(c.text), c.normalized) << c.text;
        EXPECT_EQ(pf::PFRuleBuilder::normalizedCIDRv6(c.text), c.cidr) << c.text;
    }
}

TEST(PFRuleBuilder, ValidationReportsTheFirstRuleBroken) {
    struct Case {
        const char* what;
        LANIsolationParams params;
        std::optional<std::string> description;
    };
    auto with = [](auto change) {
        auto params = plainV4();
        change(params);
        return params;
    };
    const std::string sixteen = "abcdefghijklmnop";
    std::vector<Case> cases = {
        {"valid worked example", workedExample(), std::nullopt},
        {"bridge100", with([](auto& p) { p.interface = "bridge100"; }), std::nullopt},
        {"utun3", with([](auto& p) { p.interface = "utun3"; }), std::nullopt},
        {"15 characters", with([](auto& p) { p.interface = "abcdefghijklmno"; }), std::nullopt},
        {"empty interface", with([](auto& p) { p.interface = ""; }), "Invalid interface name: ''"},
        {"leading digit", with([](auto& p) { p.interface = "0en"; }),
         "Invalid interface name: '0en'"},
        {"dash", with([](auto& p) { p.interface = "en-0"; }), "Invalid interface name: 'en-0'"},
        {"blank", with([](auto& p) { p.interface = "en 0"; }), "Invalid interface name: 'en 0'"},
        {"16 characters", with([&](auto& p) { p.interface = sixteen; }),
         "Invalid interface name: '" + sixteen + "'"},
        {"interface before gateway", with([](auto& p) {
             p.interface = "en.0";
             p.gatewayV4 = "nope";
         }),
         "Invalid interface name: 'en.0'"},
        {"bad gateway", with([](auto& p) { p.gatewayV4 = "192.168.1"; }),
         "Invalid IPv4 gateway: '192.168.1'"},
        {"bad subnet", with([](auto& p) { p.subnetV4 = "192.168.1.0"; }),
         "Invalid IPv4 subnet (expected A.B.C.D/N): '192.168.1.0'"},
        {"gateway outside", with([](auto& p) { p.gatewayV4 = "10.0.0.1"; }),
         "Gateway '10.0.0.1' is not inside subnet '192.168.1.0/24'"},
        {"subnet quoted verbatim", with([](auto& p) {
             p.gatewayV4 = "10.0.0.1";
             p.subnetV4 = "192.168.1.77/24";
         }),
         "Gateway '10.0.0.1' is not inside subnet '192.168.1.77/24'"},
        {"any gateway inside /0", with([](auto& p) {
             p.gatewayV4 = "10.0.0.1";
             p.subnetV4 = "0.0.0.0/0";
         }),
         std::nullopt},
        {"resolver outside subnet is fine", with([](auto& p) { p.dnsV4 = {"8.8.8.8"}; }),
         std::nullopt},
        {"bad resolver", with([](auto& p) {
             p.dnsV4 = {"8.8.8.8", "1.1.1"};
         }),
         "Invalid IPv4 DNS server: '1.1.1'"},
        {"gateway v6 with zone", with([](auto& p) { p.gatewayV6 = "fe80::1%en0"; }), std::nullopt},
        {"bad gateway v6", with([](auto& p) { p.gatewayV6 = "fe80::zz"; }),
         "Invalid IPv6 gateway: 'fe80::zz'"},
        {"bad gateway v6 keeps its zone", with([](auto& p) { p.gatewayV6 = "fe80::zz%en0"; }),
         "Invalid IPv6 gateway: 'fe80::zz%en0'"},
        {"prefix with zone", with([](auto& p) { p.subnetsV6 = {"fe80::1%en0/64"}; }), std::nullopt},
        {"prefix too long", with([](auto& p) { p.subnetsV6 = {"2001:db8::1/129"}; }),
         "Invalid IPv6 prefix (expected addr/N, N 0…128): '2001:db8::1/129'"},
        {"prefix without length", with([](auto& p) { p.subnetsV6 = {"2001:db8::1"}; }),
         "Invalid IPv6 prefix (expected addr/N, N 0…128): '2001:db8::1'"},
        {"bad resolver v6", with([](auto& p) {
             p.dnsV6 = {"2001:db8::53", "::g"};
         }),
         "Invalid IPv6 DNS server: '::g'"},
        {"resolver v6 with zone", with([](auto& p) { p.dnsV6 = {"fe80::53%en0"}; }), std::nullopt},
    };
    for (const auto& c : cases) {
        auto valid = pf::PFRuleBuilder::validate(c.params);
        if (!c.description) {
            EXPECT_TRUE(valid.has_value()) << c.what << ": " << valid.error().description();
        } else {
            ASSERT_FALSE(valid.has_value()) << c.what;
            EXPECT_EQ(valid.error().description(), *c.description) << c.what;
        }
    }
    EXPECT_EQ(pf::PFRuleBuilder::validate(with([](auto& p) { p.gatewayV4 = "10.0.0.1"; })),
              failWith(ValidationError::gatewayNotInSubnet("10.0.0.1", "192.168.1.0/24")));
}

TEST(LANIsolationParams, JSONRoundTripAndRequiredMembers) {
    auto params = workedExample();
    EXPECT_EQ(pf::decodedLANIsolationParams(pf::encodedJSON(params)), params);

    auto noV6 = plainV4();
    auto json = pf::encodedJSON(noV6);
    EXPECT_FALSE(json.contains("gatewayV6"));
    EXPECT_EQ(pf::decodedLANIsolationParams(json), noV6);
    json["gatewayV6"] = nullptr;
    EXPECT_EQ(pf::decodedLANIsolationParams(json), noV6);

    for (const char* member :
         {"interface", "gatewayV4", "subnetV4", "dnsV4", "subnetsV6", "dnsV6"}) {
        auto broken = pf::encodedJSON(params);
        broken.erase(member);
        EXPECT_FALSE(pf::decodedLANIsolationParams(broken).has_value()) << member;
    }
    auto wrongType = pf::encodedJSON(params);
    wrongType["dnsV4"] = {"1.1.1.1", 7};
    EXPECT_FALSE(pf::decodedLANIsolationParams(wrongType).has_value());
    EXPECT_FALSE(pf::decodedLANIsolationParams(nlohmann::json::array()).has_value());
}

}  // namespace
}  // namespace ulvex
