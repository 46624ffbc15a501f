// applyIPv4 and applyIPv6 on a simulated Mac: which networksetup line each request becomes, and
// what comes back.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "NetconfigSimulatedMac.h"

namespace ulvex {
namespace {

using testing::refused;
using testing::succeeded;
using ServiceIPConfiguration = testing::NetconfigSimulatedMac;
using testing::Request;

Request v4(std::string service, std::string mode, std::string ip = "", std::string mask = "",
           std::string router = "") {
    return [=](HelperService& s, HelperService::BoolReply reply) {
        s.applyIPv4(service, mode, ip, mask, router, std::move(reply));
    };
}

Request v6(std::string service, std::string mode, std::string router = "", std::string address = "",
           std::int64_t prefix = 0) {
    return [=](HelperService& s, HelperService::BoolReply reply) {
        s.applyIPv6(service, mode, router, address, prefix, std::move(reply));
    };
}

TEST_F(ServiceIPConfiguration, EachModeBecomesOneNetworksetupLineOrARefusal) {
    const std::string ns = "/usr/sbin/networksetup";
    const std::string notValid = "** Error: The parameters were not valid.";
    const std::vector<testing::ToolCase> cases = {
        {"v4 dhcp", v4("Wi-Fi", "dhcp"), succeeded(), {ns, "-setdhcp", "Wi-Fi"}},
        {"v4 manual address, DHCP router: router and mask ignored, even empty",
         v4("Wi-Fi", "dhcpWithManualAddress", "192.168.1.30"),
         succeeded(),
         {ns, "-setmanualwithdhcprouter", "Wi-Fi", "192.168.1.30"}},
        {"v4 manual with a prefix-length mask: the tool gets the dotted mask",
         v4("Ethernet", "manual", "10.0.0.5", " 24", "10.0.0.1"),
         succeeded(),
         {ns, "-setmanual", "Ethernet", "10.0.0.5", "255.255.255.0", "10.0.0.1"}},
        {"v4 manual with a prefix length of 0",
         v4("Ethernet", "manual", "10.0.0.5", "0", "10.0.0.1"),
         succeeded(),
         {ns, "-setmanual", "Ethernet", "10.0.0.5", "0.0.0.0", "10.0.0.1"}},
        {"v4 manual with a dotted mask, handed on as given",
         v4("Ethernet", "manual", "10.0.0.5", "255.255.254.0", "10.0.0.1"),
         succeeded(),
         {ns, "-setmanual", "Ethernet", "10.0.0.5", "255.255.254.0", "10.0.0.1"}},
        {"v4 off disables the service",
         v4("Thunderbolt Bridge", "off"),
         succeeded(),
         {ns, "-setnetworkserviceenabled", "Thunderbolt Bridge", "off"}},
        {"v4 manual: a bad address and router report only the address",
         v4("Wi-Fi", "manual", "10.0.0.256", "255.255.255.0", "router"),
         refused("Invalid IPv4 address: 10.0.0.256"),
         {}},
        {"v4 manual: bad router",
         v4("Wi-Fi", "manual", "10.0.0.5", "255.255.255.0", "10.0.0.01"),
         refused("Invalid IPv4 router: 10.0.0.01"),
         {}},
        {"v4 manual: bad mask",
         v4("Wi-Fi", "manual", "10.0.0.5", "255.0.255.0", "10.0.0.1"),
         refused("Invalid subnet mask: 255.0.255.0"),
         {}},
        {"v4 mode is case-sensitive", v4("Wi-Fi", "DHCP"), refused("Unknown IPv4 mode: DHCP"), {}},
        {"service name with a slash", v4("a/b", "dhcp"), refused("Invalid serviceName: a/b"), {}},
        // The check trims, the tool gets the text as sent (and the simulated one refuses it).
        {"address passed on untrimmed",
         v4("Wi-Fi", "dhcpWithManualAddress", " 192.168.1.30\n"),
         refused("networksetup exited 4: " + notValid),
         {ns, "-setmanualwithdhcprouter", "Wi-Fi", " 192.168.1.30\n"}},
        {"unknown service: networksetup's own words",
         v4("Nope", "dhcp"),
         refused("networksetup exited 4: Nope is not a recognized network service.\n" + notValid),
         {ns, "-setdhcp", "Nope"}},
        {"v6 automatic", v6("Wi-Fi", "automatic"), succeeded(), {ns, "-setv6automatic", "Wi-Fi"}},
        {"v6 manual, prefix 128",
         v6("Wi-Fi", "manual", "2001:db8::1", "2001:db8::5", 128),
         succeeded(),
         {ns, "-setv6manual", "Wi-Fi", "2001:db8::5", "128", "2001:db8::1"}},
        {"v6 manual, prefix 129",
         v6("Wi-Fi", "manual", "2001:db8::1", "2001:db8::5", 129),
         refused("Invalid IPv6 prefix length: 129"),
         {}},
        {"v6 manual, negative prefix",
         v6("Wi-Fi", "manual", "2001:db8::1", "2001:db8::5", -1),
         refused("Invalid IPv6 prefix length: -1"),
         {}},
        {"v6 manual, bad address first",
         v6("Wi-Fi", "manual", "nope", "2001:db8::g", 64),
         refused("Invalid IPv6 address: 2001:db8::g"),
         {}},
        {"v6 manual, bad router",
         v6("Wi-Fi", "manual", "nope", "2001:db8::5", 64),
         refused("Invalid IPv6 router: nope"),
         {}},
        {"v6 link-local",
         v6("Wi-Fi", "linkLocalOnly"),
         succeeded(),
         {ns, "-setv6linklocal", "Wi-Fi"}},
        {"v6 off takes only the service",
         v6("Wi-Fi", "off"),
         succeeded(),
         {ns, "-setv6off", "Wi-Fi"}},
        {"v6 unknown mode", v6("Wi-Fi", "Automatic"), refused("Unknown IPv6 mode: Automatic"), {}},
        {"v6 bad service name", v6("Wi-Fi\n", "off"), refused("Invalid serviceName: Wi-Fi\n"), {}},
    };
    expectToolCases(cases);
}

TEST_F(ServiceIPConfiguration, SuccessChangesTheServiceAndBothOutcomesAreLogged) {
    EXPECT_EQ(answer([&](auto r) {
                  service.applyIPv4("Ethernet", "manual", "10.0.0.5", "255.255.255.0", "10.0.0.1",
                                    r);
              }),
              succeeded());
    EXPECT_EQ(answer([&](auto r) { service.applyIPv6("Nope", "off", "", "", 0, r); }).success,
              false);
    auto ethernet = sc()["preferences"]["NetworkServices"]["3B7C9D1E-5F20-4A61-B2C3-D4E5F6071829"];
    EXPECT_EQ(ethernet["IPv4"], (nlohmann::json{{"ConfigMethod", "Manual"},
                                                {"Addresses", {"10.0.0.5"}},
                                                {"SubnetMasks", {"255.255.255.0"}},
                                                {"Router", "10.0.0.1"}}));
    const std::vector<std::string> expected = {
        "Default applyIPv4 manual on Ethernet succeeded",
        "Error applyIPv6 off failed: networksetup exited 4: Nope is not a recognized network "
        "service.\\n** Error: The parameters were not valid.",
    };
    EXPECT_EQ(logLines(), expected);
}

// networksetup's exit status says little: recorded runs print an "** Error" line and exit 0.
TEST_F(ServiceIPConfiguration, AnErrorLineIsAFailureWhateverTheExitStatus) {
    const std::string error = "** Error: The operation couldn\u2019t be completed.";
    sim("fault", {"networksetup", "-setdhcp", "Wi-Fi", "--exit", "0", "--stdout", error + "\n"});
    EXPECT_EQ(answer([&](auto r) { service.applyIPv4("Wi-Fi", "dhcp", "", "", "", r); }),
              refused("networksetup exited 0: " + error));
    EXPECT_TRUE(capture->contains("applyIPv4 dhcp failed: networksetup exited 0: " + error));
}

// The one slow test: networksetup's whole 30-second budget.
TEST_F(ServiceIPConfiguration, HangingNetworksetupIsKilledAtItsBudget) {
    sim("fault", {"networksetup", "--hang"});
    auto started = std::chrono::steady_clock::now();
    auto got = answer([&](auto r) { service.applyIPv4("Wi-Fi", "dhcp", "", "", "", r); });
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(got, refused("networksetup exited 124: timed out after 30s and was killed"));
    EXPECT_GE(took, std::chrono::seconds(30));
    EXPECT_LT(took, std::chrono::seconds(36));
    EXPECT_TRUE(capture->contains(
        "applyIPv4 dhcp failed: networksetup exited 124: timed out after 30s and was killed"));
}

}  // namespace
}  // namespace ulvex
