// The network configuration subcommands of ulvexctl against the whole daemon.
#include <gtest/gtest.h>

#include "E2ESupport.h"

namespace ulvex::e2e {
namespace {

TEST(NetconfigCtl, SubcommandsReachTheirMethods) {
    testing::SimulatedMac mac;
    ASSERT_TRUE(mac.ready());
    std::string ctl = installCtl(mac, "ulvexctl");
    ASSERT_EQ(mac.sim("sign", {ctl}).code, 0);
    Daemon daemon(mac);
    const std::vector<CtlCase> cases = {
        {{"service", "ipv4", "Ethernet", "manual", "--ip", "10.0.0.5", "--mask", "24", "--router",
          "10.0.0.1"},
         0,
         "Ethernet IPv4: set to manual\n"},
        {{"--json", "service", "ipv4", "Wi-Fi", "manual", "--ip", "10.0.0.300", "--mask", "24",
          "--router", "10.0.0.1"},
         1,
         "{\"success\":false,\"message\":\"Invalid IPv4 address: 10.0.0.300\"}\n"},
        {{"service", "ipv6", "Wi-Fi", "manual", "--address", "2001:db8::5", "--prefix-length", "64",
          "--router", "nowhere"},
         1,
         "",
         "ulvexctl: Invalid IPv6 router: nowhere\n"},
        {{"service", "ipv6", "Wi-Fi", "off"}, 0, "Wi-Fi IPv6: set to off\n"},
        {{"service", "order", "Ethernet", "Wi-Fi"}, 0, "Service order: rewritten\n"},
        {{"interface", "hold", "en0", "on"}, 0, "en0 hold-until-needed: on\n"},
        {{"interface", "hold", "en0", "clear"},
         0,
         "en0 hold-until-needed: cleared (the system decides)\n"},
        {{"interface", "mtu", "en1", "9001"},
         1,
         "",
         "ulvexctl: MTU 9001 is above this device's maximum of 9000 (en1)\n"},
        {{"--json", "interface", "tunnel-mtu", "utun1", "1400"},
         0,
         "{\"success\":true,\"message\":null}\n"},
        {{"interface", "restore", "en5"}, 0, "en5: restored — up, with DHCP started\n"},
        // Usage errors never reach the helper.
        {{"service", "ipv4", "Wi-Fi", "manual", "--ip", "10.0.0.5"}, 2, ""},
        {{"service", "ipv6", "Wi-Fi", "manual", "--address", "2001:db8::5"}, 2, ""},
        {{"interface", "hold", "en0", "maybe"}, 2, ""},
        {{"interface", "mtu", "en1", "lots"}, 2, ""},
        {{"service", "ipv4", "Wi-Fi", "DHCP"}, 2, ""},
        {{"service", "ipv6", "Wi-Fi", "manual", "--address", "2001:db8::5", "--prefix-length",
          "129", "--router", "2001:db8::1"},
         2,
         ""},
        {{"interface", "tunnel-mtu", "utun1", "1501"}, 2, ""},
        {{"service"}, 2, ""},
    };
    expectCtlCases(mac, ctl, cases);
    auto listing = runCtl(mac, ctl, {"service", "list-order"});
    EXPECT_EQ(listing.code, 0);
    EXPECT_EQ(runCtl(mac, ctl, {"--json", "service", "list-order"})
                  .out.rfind(
                      "{\"order\":[\"An asterisk (*) denotes that a network service is disabled.\","
                      "\"(1) Ethernet\",",
                      0),
              0u);
    EXPECT_EQ(listing.out.rfind("An asterisk (*) denotes that a network service is disabled.\n"
                                "(1) Ethernet\n(Hardware Port: Ethernet, Device: en1)\n\n",
                                0),
              0u)
        << listing.out;
    auto help = runCtl(mac, ctl, {"interface", "mtu", "--help"});
    EXPECT_NE(help.out.find("Example:\n  ulvexctl interface mtu en1 9000"), std::string::npos);
}

}  // namespace
}  // namespace ulvex::e2e
