#include "netconfig/Validators.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netconfig/ArgumentRejections.h"

namespace ulvex {
namespace {

using netconfig::isValidBSDName;
using netconfig::isValidIPv4;
using netconfig::isValidIPv4SubnetMask;
using netconfig::isValidIPv6;
using netconfig::isValidServiceName;
using netconfig::isValidSSID;
using netconfig::isValidTunnelInterfaceName;

struct Case {
    std::string text;
    bool valid;
};

void expectCases(bool (*predicate)(std::string_view), const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        EXPECT_EQ(predicate(c.text), c.valid) << "\"" << c.text << "\"";
    }
}

std::string repeated(std::string_view piece, int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += piece;
    return text;
}

TEST(Validators, BSDName) {
    expectCases(isValidBSDName, {
                                    {"en0", true},
                                    {"bridge100", true},
                                    {repeated("a", 24), true},
                                    {"", false},
                                    {repeated("a", 25), false},
                                    {"en0 ", false},
                                    {"en-0", false},
                                    {"\xC3\xAAn0", false},   // precomposed ê
                                    {"e\xCC\x82n0", false},  // e + combining circumflex
                                    {"en0\r\n", false},
                                    {std::string("en\0"
                                                 "0",
                                                 4),
                                     false},
                                });
}

TEST(Validators, TunnelInterfaceName) {
    expectCases(isValidTunnelInterfaceName,
                {
                    {"utun3", true},
                    {"ipsec0", true},
                    {"utun" + repeated("1", 12), true},   // 16 characters
                    {"utun" + repeated("1", 13), false},  // 17 characters
                    {"utun\xD9\xA3", true},               // Arabic-Indic digit three
                    {"utun\xE2\x85\xA7", true},           // Roman numeral eight (numeric)
                    {"utun", false},
                    {"ipsec", false},
                    {"utun3a", false},
                    {"en0", false},
                    {"UTUN3", false},
                    {"utun3\xCC\x81", false},  // digit with a combining acute accent
                    {"utun 3", false},
                    {"\xFF"
                     "utun3",
                     false},  // not UTF-8
                });
}

TEST(Validators, ServiceName) {
    expectCases(isValidServiceName,
                {
                    {repeated("a", 64), true},
                    {repeated("a", 65), false},
                    // 64 characters of two scalars each (letter + combining mark) still fit.
                    {repeated("e\xCC\x81", 64), true},
                    {"Wi-Fi", true},
                    {"Ethernet (2)", true},
                    {"B\xC3\xBCro.LAN_1", true},
                    {"Thunderbolt Bridge", true},
                    {"Tab\tName", true},
                    {"", false},
                    {"USB 10/100 LAN", false},
                    {"a/b", false},
                    {"a:b", false},
                    {"line\nfeed", false},
                    {"a\xE2\x80\xA8"
                     "b",
                     false},                           // U+2028
                    {"zero\xE2\x80\x8Bwidth", false},  // U+200B is a format character
                    {"a;b", false},
                    {"\xC3", false},  // truncated UTF-8
                });
}

TEST(Validators, IPv4) {
    expectCases(isValidIPv4, {
                                 {"10.0.0.1", true},
                                 {" 10.0.0.1\n", true},
                                 {"\xE2\x80\xA8"
                                  "0.0.0.0\t",
                                  true},  // trimmed line separator
                                 {"255.255.255.255", true},
                                 {"10.0.0.01", false},
                                 {"10.0.0", false},
                                 {"10.0.0.0.1", false},
                                 {"1..2.3", false},
                                 {"256.1.1.1", false},
                                 {"+1.1.1.1", false},
                                 {"1.1.1.1 1", false},
                                 {"\xD9\xA1.1.1.1", false},  // Arabic-Indic digit
                                 {"", false},
                                 {"   ", false},
                             });
}

TEST(Validators, IPv4SubnetMask) {
    expectCases(isValidIPv4SubnetMask, {
                                           {"32", true},
                                           {"0", true},
                                           {"24", true},
                                           {"+24", true},
                                           {"-0", true},
                                           {" 16\n", true},
                                           {"33", false},
                                           {"-1", false},
                                           {"99999999999999999999", false},
                                           {"255.255.255.0", true},
                                           {"255.255.255.128", true},
                                           {"255.255.255.255", true},
                                           {"0.0.0.0", true},
                                           {"255.255.255.000", true},
                                           {"255.255.255.127", false},
                                           {"255.0.255.0", false},
                                           {"0.255.255.255", false},
                                           {"255.255.255", false},
                                           {"255.255..0", false},
                                           {"256.0.0.0", false},
                                           {"", false},
                                       });
}

TEST(Validators, IPv6) {
    expectCases(isValidIPv6, {
                                 {"::1", true},
                                 {" 2001:db8::1\n", true},
                                 {"fe80::1%en0", true},
                                 {"::ffff:10.0.0.1", true},
                                 {"2001:DB8:0:0:0:0:0:1", true},
                                 {"fe80::1%", false},
                                 {"fe80::1%en 0", false},
                                 {"fe80::1%en0/64", false},
                                 {"2001:db8::1/64", false},
                                 {"2001:db8:::1", false},
                                 {"10.0.0.1", false},
                                 {std::string("::1\0garbage", 11), false},
                                 {"", false},
                             });
}

TEST(Validators, SSID) {
    expectCases(isValidSSID, {
                                 {repeated("a", 32), true},
                                 {repeated("a", 33), false},
                                 {repeated("\xC3\xA9", 11), true},   // 22 bytes
                                 {repeated("\xC3\xA9", 17), false},  // 34 bytes
                                 {"Caf\xC3\xA9 Wi-Fi / 5GHz", true},
                                 {"", false},
                                 {"a\tb", false},
                                 {"a\x7F"
                                  "b",
                                  false},
                                 {"a\xE2\x80\x8E"
                                  "b",
                                  false},                  // left-to-right mark (Cf)
                                 {"\xC0\xAF", false},      // overlong "/"
                                 {"\xED\xA0\x80", false},  // an encoded surrogate
                             });
}

TEST(ServiceOrderList, MessagesInTheirOrder) {
    using netconfig::validateServiceOrderList;
    const std::vector<std::string> sixtyFour(64, "Wi-Fi");
    std::vector<std::string> sixtyFive(65, "Wi-Fi");
    struct OrderCase {
        std::vector<std::string> names;
        std::optional<std::string> message;
    };
    const std::vector<OrderCase> cases = {
        {sixtyFour, std::nullopt},
        {{"Wi-Fi", "Thunderbolt Bridge", "USB 10/100 LAN"}, std::nullopt},
        {{repeated("e\xCC\x81", 128)}, std::nullopt},
        {{}, "Service order list is empty"},
        {sixtyFive, "Service order list too long (65 > 64)"},
        {{"Wi-Fi", "  "}, "Service order list contains an empty name"},
        {{"\t\xC2\xA0"}, "Service order list contains an empty name"},
        {{""}, "Service order list contains an empty name"},
        {{"", repeated("a", 129)}, "Service order list contains an empty name"},
        {{repeated("a", 129), ""}, "Service name too long (129 chars)"},
        {{repeated("e\xCC\x81", 130)}, "Service name too long (130 chars)"},
        {{"Wi\x01"
          "Fi"},
         "Service name contains control characters"},
        {{"Wi\xE2\x80\xA8"
          "Fi"},
         "Service name contains control characters"},
        {{"Wi-Fi\n"}, "Service name contains control characters"},
        {{"Wi\xC2\x85"
          "Fi"},
         "Service name contains control characters"},
        {{"Wi\xFF"
          "Fi"},
         "Service name contains control characters"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validateServiceOrderList(c.names), c.message)
            << (c.names.empty() ? std::string("(none)") : c.names.front());
    }
}

TEST(InterfaceMTU, Rejections) {
    using netconfig::rejectionForInterfaceMTU;
    struct MTUCase {
        std::int64_t mtu, deviceMin, deviceMax;
        std::optional<std::string> message;
    };
    const std::vector<MTUCase> cases = {
        {1280, 1280, 9000, std::nullopt},
        {9000, 1280, 9000, std::nullopt},
        {1500, 576, 1500, std::nullopt},
        {1279, 576, 1500, "MTU 1279 is below the 1280-byte floor for this device"},
        {1400, 1450, 9000, "MTU 1400 is below the 1450-byte floor for this device"},
        {-1, 0, 1500, "MTU -1 is below the 1280-byte floor for this device"},
        {1501, 1280, 1500, "MTU 1501 is above this device's maximum of 1500"},
        {1500, 9000, 1500,
         "Device reported an impossible MTU range 9000\xE2\x80\xA6"
         "1500"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rejectionForInterfaceMTU(c.mtu, c.deviceMin, c.deviceMax), c.message)
            << c.mtu << " " << c.deviceMin << " " << c.deviceMax;
    }
}

}  // namespace
}  // namespace ulvex
