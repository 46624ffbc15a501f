// setWiFiPower and addPreferredWiFiNetwork on a simulated Mac: the networksetup line each request
// becomes, the reply, the Wi-Fi state afterwards, and where the password shows.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "unit/netconfig/NetconfigSimulatedMac.h"

namespace ulvex {
namespace {

using testing::refused;
using testing::succeeded;
using WiFiPreferences = testing::NetconfigSimulatedMac;
using testing::Request;

const std::string ns = "/usr/sbin/networksetup";
const std::string password = "tr0ub4dor&3 horse";
// SHA-256 of the password: the simulated networksetup keeps only this.
const std::string passwordDigest =
    "3003539542e66d45110066a55fc2534e60a698e4db660426c23461eff396e504";

std::string contentsOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

Request power(std::string service, bool on) {
    return [=](HelperService& s, HelperService::BoolReply reply) {
        s.setWiFiPower(service, on, std::move(reply));
    };
}

Request add(std::string service, std::string ssid, std::string security, std::string secret) {
    return [=](HelperService& s, HelperService::BoolReply reply) {
        s.addPreferredWiFiNetwork(service, ssid, security, secret, std::move(reply));
    };
}

TEST_F(WiFiPreferences, EachRequestBecomesOneNetworksetupLineOrARefusal) {
    const std::string add0 = "-addpreferredwirelessnetworkatindex";
    const std::string ssid33(33, 's');
    const std::vector<testing::ToolCase> cases = {
        // networksetup takes a device or hardware port: the service is resolved to its device.
        {"power on", power("Wi-Fi", true), succeeded(), {ns, "-setairportpower", "en0", "on"}},
        {"power off", power("Wi-Fi", false), succeeded(), {ns, "-setairportpower", "en0", "off"}},
        {"power: a device passes as it is",
         power("en0", true),
         succeeded(),
         {ns, "-setairportpower", "en0", "on"}},
        {"power: bad service name",
         power("Wi-Fi/2", true),
         refused("Invalid serviceName: Wi-Fi/2"),
         {}},
        {"power: a service that is not Wi-Fi, in networksetup's words",
         power("Ethernet", false),
         refused("networksetup exited 4: Ethernet is not a Wi-Fi interface.\n** Error: Error "
                 "obtaining wireless information."),
         {ns, "-setairportpower", "Ethernet", "off"}},
        // The call log keeps a mask in the password's place.
        {"add with a password: six arguments",
         add("Wi-Fi", "Office", "WPA2", password),
         succeeded(),
         {ns, add0, "en0", "Office", "0", "WPA2", "<redacted>"}},
        {"add without a password: five arguments",
         add("Wi-Fi", "Lobby", "WPA3 Personal", ""),
         succeeded(),
         {ns, add0, "en0", "Lobby", "0", "WPA3 Personal"}},
        {"add: security types are compared exactly",
         add("Wi-Fi", "Office", "wpa2", password),
         refused("Invalid securityType: wpa2"),
         {}},
        {"add: a 33-byte SSID",
         add("Wi-Fi", ssid33, "OPEN", ""),
         refused("Invalid SSID: " + ssid33),
         {}},
        {"add: the service name is checked first",
         add("Wi-Fi:", ssid33, "nope", ""),
         refused("Invalid serviceName: Wi-Fi:"),
         {}},
        {"add: the SSID before the security type",
         add("Wi-Fi", "a\tb", "nope", ""),
         refused("Invalid SSID: a\tb"),
         {}},
    };
    expectToolCases(cases);
}

TEST_F(WiFiPreferences, ChangesReachTheWiFiStateAndThePasswordOnlyTheTool) {
    EXPECT_EQ(answer([&](auto r) { power("Wi-Fi", false)(service, r); }), succeeded());
    EXPECT_EQ(
        answer([&](auto r) { add("Wi-Fi", "Office", "WPA3 Personal", password)(service, r); }),
        succeeded());
    sim("fault", {"networksetup", "--exit", "1", "--stderr", "** Error: busy\n", "--times", "2"});
    EXPECT_EQ(answer([&](auto r) { add("Wi-Fi", "Lobby", "WPA2", password)(service, r); }),
              refused("networksetup exited 1: ** Error: busy"));
    EXPECT_EQ(answer([&](auto r) { power("Wi-Fi", true)(service, r); }),
              refused("networksetup exited 1: ** Error: busy"));

    auto wifi = sc()["wifi"]["en0"];
    EXPECT_EQ(wifi["power"], false);
    ASSERT_EQ(wifi["preferredNetworks"].size(), 3u);  // in front of the two a stock Mac knows
    EXPECT_EQ(wifi["preferredNetworks"][0]["ssid"], "Office");
    EXPECT_EQ(wifi["preferredNetworks"][0]["security"], "WPA3 Personal");
    EXPECT_EQ(wifi["preferredNetworks"][0]["passwordSHA256"], passwordDigest);

    const std::vector<std::string> expected = {
        "Default set Wi-Fi power for Wi-Fi → off",
        "Default added preferred Wi-Fi Office (WPA3 Personal)",
        "Error addPreferredWiFiNetwork failed: networksetup exited 1: ** Error: busy",
        "Error setWiFiPower failed: networksetup exited 1: ** Error: busy",
    };
    EXPECT_EQ(logLines(), expected);
    // Nowhere kept: neither the call log nor the state of the simulated Mac.
    EXPECT_EQ(contentsOf(mac.hostPath("/private/var/sim/calls.jsonl")).find(password),
              std::string::npos);
    EXPECT_EQ(sc().dump().find(password), std::string::npos);
}

// A service renamed by its user keeps its hardware port's name ("Wi-Fi"): networksetup knows
// it only by its device or port, so the helper hands it the device the service uses.
TEST_F(WiFiPreferences, ARenamedServiceStillReachesItsDevice) {
    ASSERT_EQ(mac.sim("sc", {"rename-service", "Wi-Fi", "Home Wi-Fi"}).code, 0);
    EXPECT_EQ(answer([&](auto r) { power("Home Wi-Fi", false)(service, r); }), succeeded());
    EXPECT_EQ(answer([&](auto r) { add("Home Wi-Fi", "Attic", "WPA2", "")(service, r); }),
              succeeded());
    EXPECT_EQ(sc()["wifi"]["en0"]["power"], false);
    EXPECT_EQ(toolLines(),
              (std::vector<std::vector<std::string>>{
                  {ns, "-setairportpower", "en0", "off"},
                  {ns, "-addpreferredwirelessnetworkatindex", "en0", "Attic", "0", "WPA2"}}));
    // A name that is no service goes to the tool as it is, and fails in its words.
    EXPECT_EQ(answer([&](auto r) { power("Wi-Fi 2", true)(service, r); }),
              refused("networksetup exited 4: Wi-Fi 2 is not a Wi-Fi interface.\n** Error: "
                      "Error obtaining wireless information."));
}

}  // namespace
}  // namespace ulvex
