// Hold-until-needed and MTU through the simulated Mac's SystemConfiguration, and a tunnel's MTU
// through its ifconfig.
#include <gtest/gtest.h>

#include "NetconfigSimulatedMac.h"

namespace ulvex {
namespace {

using testing::BoolAnswer;
using testing::refused;
using testing::succeeded;
using InterfaceSettings = testing::NetconfigSimulatedMac;

const std::string ethernetID = "3B7C9D1E-5F20-4A61-B2C3-D4E5F6071829";

TEST_F(InterfaceSettings, HoldWritesOnlyItsKeyIntoTheInterfaceEntry) {
    auto entry = [&](const std::string& bsd) {
        return sc()["preferences"]["Sets"][currentSetID()]["Network"]["Interface"][bsd];
    };
    auto hold = [&](const std::string& bsd, std::optional<std::int64_t> value) {
        return answer([&](auto r) { service.setInterfaceHoldUntilNeeded(bsd, value, r); });
    };
    // Absent on an interface without an entry: an empty entry appears.
    EXPECT_EQ(hold("en0", std::nullopt), succeeded());
    EXPECT_EQ(entry("en0"), nlohmann::json::object());
    // Other keys stay; a number is written as given and logged as its truth value.
    sim("state", {"sc", "--set",
                  "/preferences/Sets/" + currentSetID() + "/Network/Interface/en1={\"Other\":7}"});
    EXPECT_EQ(hold("en1", 2), succeeded());
    EXPECT_EQ(entry("en1"), (nlohmann::json{{"Other", 7}, {"DisableUntilNeeded", 2}}));
    EXPECT_EQ(hold("en1", 0), succeeded());
    EXPECT_EQ(entry("en1")["DisableUntilNeeded"], 0);
    EXPECT_EQ(hold("en1", std::nullopt), succeeded());
    EXPECT_EQ(entry("en1"), (nlohmann::json{{"Other", 7}}));
    EXPECT_EQ(sc()["applied"], sc()["generation"]);
    const std::vector<std::string> expected = {
        "Default DisableUntilNeeded on en0 → removed",
        "Default DisableUntilNeeded on en1 → 1",
        "Default DisableUntilNeeded on en1 → 0",
        "Default DisableUntilNeeded on en1 → removed",
    };
    EXPECT_EQ(logLines(), expected);
    EXPECT_EQ(hold("en-1", 1), refused("Invalid interface name."));
    EXPECT_TRUE(toolLines().empty());
}

TEST_F(InterfaceSettings, HoldReportsFailedCommitAndLogsFailedApply) {
    sim("sc", {"fail", "apply", "1001"});
    EXPECT_EQ(answer([&](auto r) { service.setInterfaceHoldUntilNeeded("en0", 1, r); }),
              succeeded());
    EXPECT_EQ(logLines(), (std::vector<std::string>{
                              "Error DisableUntilNeeded written but apply failed (SCError 1001)",
                              "Default DisableUntilNeeded on en0 → 1"}));
    sim("sc", {"fail", "commit", "3006"});
    EXPECT_EQ(answer([&](auto r) { service.setInterfaceHoldUntilNeeded("en0", 0, r); }),
              refused("Could not write the interface flag (SCError 3006)."));
    // Preferences without a current set.
    sim("state", {"sc", "--set", "/preferences/CurrentSet=null"});
    EXPECT_EQ(answer([&](auto r) { service.setInterfaceHoldUntilNeeded("en0", 0, r); }),
              refused("SystemConfiguration preferences unavailable."));
}

TEST_F(InterfaceSettings, MTUIsCheckedAgainstTheDeviceRangeOfTheServicesInterface) {
    auto mtu = [&](const std::string& bsd, std::int64_t value) {
        return answer([&](auto r) { service.setInterfaceMTU(bsd, value, r); });
    };
    // en1's device reports 1280…9000.
    EXPECT_EQ(mtu("en1", 9001), refused("MTU 9001 is above this device's maximum of 9000 (en1)"));
    EXPECT_EQ(mtu("en1", 1279),
              refused("MTU 1279 is below the 1280-byte floor for this device (en1)"));
    EXPECT_EQ(mtu("en7", 1500), refused("No network service in the current set uses en7."));
    EXPECT_EQ(mtu("en 1", 1500), refused("Invalid interface name: en 1"));
    EXPECT_EQ(mtu("en1", 9000), succeeded());
    EXPECT_EQ(sc()["preferences"]["NetworkServices"][ethernetID]["Ethernet"]["MTU"], 9000);
    EXPECT_EQ(sc()["interfaces"]["en1"]["mtu"], 9000);  // applied

    sim("sc", {"range", "en1", "9000", "1500"});
    EXPECT_EQ(mtu("en1", 1500), refused("Device reported an impossible MTU range 9000…1500 (en1)"));
    sim("sc", {"range", "en1", "unreadable"});
    EXPECT_EQ(mtu("en1", 1500),
              refused("en1 has a network service but no attached device — refusing to write an "
                      "MTU we cannot range-check."));
    const std::vector<std::string> expected = {
        "Error setInterfaceMTU failed: MTU 9001 is above this device's maximum of 9000 (en1)",
        "Error setInterfaceMTU failed: MTU 1279 is below the 1280-byte floor for this device (en1)",
        "Error setInterfaceMTU failed: No network service in the current set uses en7.",
        "Default set MTU for en1 → 9000 (device range 1280…9000)",
        "Error setInterfaceMTU failed: Device reported an impossible MTU range 9000…1500 (en1)",
        "Error setInterfaceMTU failed: en1 has a network service but no attached device — "
        "refusing to write an MTU we cannot range-check.",
    };
    EXPECT_EQ(logLines(), expected);
}

TEST_F(InterfaceSettings, MTUCommitAndApplyFailures) {
    sim("sc", {"fail", "apply", "1003"});
    EXPECT_EQ(answer([&](auto r) { service.setInterfaceMTU("en0", 1400, r); }), succeeded());
    EXPECT_EQ(sc()["interfaces"]["en0"]["mtu"], 1500);  // stored, not in force
    EXPECT_TRUE(capture->contains("MTU written but apply failed (SCError 1003)"));
    sim("sc", {"fail", "commit", "3005"});
    EXPECT_EQ(answer([&](auto r) { service.setInterfaceMTU("en0", 1300, r); }),
              refused("Could not commit the MTU (SCError 3005)"));
    // A tunnel is turned away before the preferences are opened (they are unusable here).
    sim("state", {"sc", "--set", "/preferences/CurrentSet=null"});
    EXPECT_EQ(answer([&](auto r) { service.setInterfaceMTU("utun3", 1400, r); }),
              refused("utun3 is a tunnel interface — use setRawInterfaceMTU."));
    EXPECT_EQ(answer([&](auto r) { service.setInterfaceMTU("en0", 1400, r); }),
              refused("SystemConfiguration preferences unavailable."));
}

TEST_F(InterfaceSettings, TunnelMTUGoesThroughIfconfig) {
    struct Case {
        std::string bsd;
        std::int64_t mtu;
        BoolAnswer answer;
        bool runs;
    };
    const std::vector<Case> cases = {
        {"utun1", 1280, succeeded(), true},
        {"utun1", 1500, succeeded(), true},
        {"utun1", 1279, refused("Tunnel MTU out of range: 1279 (allowed 1280...1500)"), false},
        {"utun1", 1501, refused("Tunnel MTU out of range: 1501 (allowed 1280...1500)"), false},
        {"en0", 1400, refused("Invalid tunnel interface: en0"), false},
        {"utun9", 1400,
         refused("ifconfig utun9 mtu 1400 exited 1: ifconfig: interface utun9 does not exist"),
         true},
    };
    std::vector<std::vector<std::string>> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bsd + " " + std::to_string(c.mtu));
        EXPECT_EQ(answer([&](auto r) { service.setRawInterfaceMTU(c.bsd, c.mtu, r); }), c.answer);
        if (c.runs) expected.push_back({"/sbin/ifconfig", c.bsd, "mtu", std::to_string(c.mtu)});
    }
    EXPECT_EQ(toolLines(), expected);
    EXPECT_EQ(sc()["interfaces"]["utun1"]["mtu"], 1500);
    EXPECT_EQ(logLines(), (std::vector<std::string>{
                              "Default set tunnel MTU for utun1 → 1280",
                              "Default set tunnel MTU for utun1 → 1500",
                              "Error setRawInterfaceMTU failed: ifconfig utun9 mtu 1400 exited 1: "
                              "ifconfig: interface utun9 does not exist",
                          }));
}

// ifconfig only warns when the kernel refuses an MTU and still exits 0: the change is done only
// when the interface reads back the MTU asked for.
TEST_F(InterfaceSettings, ATunnelMTUTheKernelRefusesIsAFailure) {
    ASSERT_EQ(mac.sim("state", {"sc", "--set", "/interfaces/utun1/mtuMin=1400"}).code, 0);
    EXPECT_EQ(answer([&](auto r) { service.setRawInterfaceMTU("utun1", 1300, r); }),
              refused("ifconfig utun1 mtu 1300 was refused (utun1 keeps MTU 2000): "
                      "ifconfig: ioctl (set mtu): Invalid argument"));
    EXPECT_EQ(answer([&](auto r) { service.setRawInterfaceMTU("utun1", 1450, r); }), succeeded());
    EXPECT_EQ(toolLines(),
              (std::vector<std::vector<std::string>>{{"/sbin/ifconfig", "utun1", "mtu", "1300"},
                                                     {"/sbin/ifconfig", "utun1"},
                                                     {"/sbin/ifconfig", "utun1", "mtu", "1450"}}));
}

}  // namespace
}  // namespace ulvex
