// Telling driver-provisioned interfaces from configured ones, re-leasing one, and the DHCP kick,
// on simulated Macs.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "NetconfigSimulatedMac.h"
#include "netconfig/DHCPKick.h"
#include "netconfig/SetupOwnership.h"

namespace ulvex {
namespace {

namespace sysconfig = platform::sysconfig;
using netconfig::SetupOwnership;
using testing::BoolAnswer;
using testing::refused;
using testing::succeeded;
using DriverProvisioned = testing::NetconfigSimulatedMac;

TEST(SetupOwnershipResolve, OneBadEntryMakesTheWholeAnswerUnreadable) {
    using Entries = std::vector<SetupOwnership::Entry>;
    auto entry = [](std::string key, std::optional<nlohmann::json> value) {
        return SetupOwnership::Entry{std::move(key), std::move(value)};
    };
    struct Case {
        Entries entries;
        std::optional<std::set<std::string>> owned;
        std::string reason;  // when not owned
    };
    const std::vector<Case> cases = {
        {{}, std::set<std::string>{}, ""},
        {{entry("A", {{{"DeviceName", "en0"}}}), entry("B", {{{"DeviceName", "en1"}}}),
          entry("C", {{{"DeviceName", "en0"}}})},
         std::set<std::string>{"en0", "en1"},
         ""},
        {{entry("A", std::nullopt)}, std::nullopt, "A: value unreadable"},
        {{entry("A", {{{"Hardware", "AirPort"}}})}, std::nullopt, "A: no DeviceName"},
        {{entry("A", {{{"DeviceName", 5}}})}, std::nullopt, "A: no DeviceName"},
        // A service that owns no device contributes nothing; PPP over Ethernet owns its device.
        {{entry("A", {{{"DeviceName", "en0"}}}), entry("V", {{{"Type", "IPSec"}}}),
          entry("L", {{{"Type", "L2TP"}, {"Hardware", "Modem"}}}),
          entry("P", {{{"Type", "PPP"}, {"DeviceName", "en1"}}})},
         std::set<std::string>{"en0", "en1"},
         ""},
        {{entry("A", {{{"Type", "Ethernet"}}})}, std::nullopt, "A: no DeviceName"},
        {{entry("A", {{{"Type", 7}}})}, std::nullopt, "A: no DeviceName"},
        {{entry("A", {{{"Type", "IPSec"}, {"DeviceName", ""}}})},
         std::nullopt,
         "A: empty DeviceName"},
        // The first problem decides.
        {{entry("A", {{{"DeviceName", "en0"}}}), entry("B", {{{"DeviceName", ""}}}),
          entry("C", std::nullopt)},
         std::nullopt,
         "B: empty DeviceName"},
    };
    for (const auto& c : cases) {
        auto ownership = SetupOwnership::resolve(c.entries);
        if (c.owned) {
            ASSERT_EQ(ownership.unreadableReason(), nullptr) << *ownership.unreadableReason();
            EXPECT_EQ(std::get<SetupOwnership::Owned>(ownership.answer).names, *c.owned);
        } else {
            ASSERT_NE(ownership.unreadableReason(), nullptr);
            EXPECT_EQ(*ownership.unreadableReason(), c.reason);
            EXPECT_FALSE(ownership.owns("en0"));
        }
    }
}

TEST_F(DriverProvisioned, OwnershipComesFromTheSetupEntriesOfTheDynamicStore) {
    auto ownership = netconfig::setupOwnedInterfaces();
    ASSERT_EQ(ownership.unreadableReason(), nullptr);
    EXPECT_EQ(std::get<SetupOwnership::Owned>(ownership.answer).names,
              (std::set<std::string>{"bridge0", "en0", "en1"}));
    // Only whole keys match the pattern: a deeper key is not a service's interface entry.
    sim("state", {"sc", "--set", "/dynamicStore/Setup:~1Network~1Service~1X~1Interface~1Extra=7"});
    EXPECT_EQ(netconfig::setupOwnedInterfaces().unreadableReason(), nullptr);
    sim("state", {"sc", "--set", "/dynamicStore/Setup:~1Network~1Service~1X~1Interface=7"});
    ASSERT_NE(netconfig::setupOwnedInterfaces().unreadableReason(), nullptr);
    EXPECT_EQ(*netconfig::setupOwnedInterfaces().unreadableReason(),
              "Setup:/Network/Service/X/Interface: value unreadable");
}

TEST_F(DriverProvisioned, RestoreBringsTheInterfaceUpAndStartsDHCP) {
    EXPECT_EQ(answer([&](auto r) { service.restoreDriverProvisionedInterface("en5", r); }),
              succeeded());
    const std::vector<std::vector<std::string>> lines = {
        {"/sbin/ifconfig", "en5", "up"},
        {"/usr/sbin/ipconfig", "set", "en5", "DHCP"},
    };
    EXPECT_EQ(toolLines(), lines);
    EXPECT_EQ(sc()["interfaces"]["en5"]["up"], true);
    EXPECT_EQ(sc()["interfaces"]["en5"]["dhcp"], true);
    EXPECT_EQ(logLines(),
              std::vector<std::string>{"Default re-leased driver-provisioned interface en5"});
}

// A Mac with a VPN service: its setup entry has a type and no device.
TEST_F(DriverProvisioned, AVPNServiceLeavesRestoreAndKickAlone) {
    auto fresh = freshMac({{"sc", "add-service", "Office VPN", "--type", "IPSec"}});
    EXPECT_EQ(answer([&](auto r) { service.restoreDriverProvisionedInterface("en5", r); }),
              succeeded());
    EXPECT_EQ(testing::toolLinesOf(*fresh),
              (std::vector<std::vector<std::string>>{
                  {"/sbin/ifconfig", "en5", "up"}, {"/usr/sbin/ipconfig", "set", "en5", "DHCP"}}));
    EXPECT_EQ(answer([&](auto r) { service.restoreDriverProvisionedInterface("en0", r); }),
              refused("en0 is a configured network service — not driver-provisioned."));

    auto kicked = freshMac({{"sc", "add-service", "Office VPN", "--type", "IPSec"},
                            {"fault", "ipconfig", "getiflist", "--stdout", "en0 en5\n"}});
    capture->clear();
    writeLines(netconfig::kickDHCPRenewal());
    EXPECT_EQ(logLines(),
              (std::vector<std::string>{
                  "Default DHCP kick: asked configd to refresh en0",
                  "Default DHCP kick: en5 is driver-provisioned and not SC-hintable — left to its "
                  "own DHCP retry"}));  // Logged by whoever ran the kick, each line keeps the
                                        // category of the work it follows.
    for (const auto& entry : capture->entries())
        EXPECT_EQ(entry.category, "HardKill") << entry.message;
}

TEST_F(DriverProvisioned, RestoreRefusalsAndToolFailures) {
    const std::string brokenKey = "Setup:/Network/Service/0BAD/Interface";
    struct Case {
        std::vector<std::vector<std::string>> setup;  // `ulvex-sim` commands first
        std::string bsd;
        BoolAnswer answer;
        std::vector<std::vector<std::string>> lines;
    };
    const std::vector<Case> cases = {
        {{}, "en-5", refused("Invalid interface name."), {}},
        {{}, "utun1", refused("Refusing to re-lease a tunnel interface: utun1"), {}},
        {{}, "en0", refused("en0 is a configured network service — not driver-provisioned."), {}},
        {{},
         "en9",
         refused("ifconfig en9 up exited 1: ifconfig: interface en9 does not exist"),
         {{"/sbin/ifconfig", "en9", "up"}}},
        {{{"fault", "ipconfig", "set", "en5", "DHCP", "--exit", "5", "--stderr", " no lease \n"}},
         "en5",
         refused("ipconfig set en5 DHCP exited 5: no lease"),
         {{"/sbin/ifconfig", "en5", "up"}, {"/usr/sbin/ipconfig", "set", "en5", "DHCP"}}},
        {{{"sc", "add-service", "Broken", "", "--id", "0BAD"}},
         "en5",
         refused("Cannot verify en5 is driver-provisioned: " + brokenKey + ": empty DeviceName"),
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bsd);
        auto fresh = freshMac(c.setup);
        EXPECT_EQ(answer([&](auto r) { service.restoreDriverProvisionedInterface(c.bsd, r); }),
                  c.answer);
        EXPECT_EQ(testing::toolLinesOf(*fresh), c.lines);
    }
}

// Runs `beforeSecondRead` when the dynamic store is opened the second time, then behaves as the
// simulated Mac's own.
class SecondReadHook : public sysconfig::SystemConfiguration {
  public:
    SecondReadHook(std::shared_ptr<sysconfig::SystemConfiguration> inner,
                   std::function<void()> beforeSecondRead)
        : inner_(std::move(inner)), beforeSecondRead_(std::move(beforeSecondRead)) {}
    std::unique_ptr<sysconfig::Preferences> preferencesCreate(const std::string& name) override {
        return inner_->preferencesCreate(name);
    }
    std::unique_ptr<sysconfig::DynamicStore> dynamicStoreCreate(const std::string& name) override {
        if (++opened_ == 2) beforeSecondRead_();
        return inner_->dynamicStoreCreate(name);
    }
    std::optional<std::vector<sysconfig::NetworkInterface>> interfaceCopyAll() override {
        return inner_->interfaceCopyAll();
    }
    bool interfaceForceConfigurationRefresh(const sysconfig::NetworkInterface& i) override {
        return inner_->interfaceForceConfigurationRefresh(i);
    }
    int error() const override { return inner_->error(); }

  private:
    std::shared_ptr<sysconfig::SystemConfiguration> inner_;
    std::function<void()> beforeSecondRead_;
    int opened_ = 0;
};

TEST_F(DriverProvisioned, AServiceCreatedDuringTheRepairStopsItBeforeIpconfig) {
    const auto got = [&] {
        auto hook =
            sysconfig::scopedCurrent(std::make_shared<SecondReadHook>(sysconfig::current(), [&] {
                sim("sc", {"add-service", "USB LAN", "en5"});
            }));
        return answer([&](auto r) { service.restoreDriverProvisionedInterface("en5", r); });
    }();
    const std::string message =
        "en5 became a configured network service while the repair was running — refusing to "
        "displace it.";
    EXPECT_EQ(got, refused(message));
    EXPECT_EQ(toolLines(),
              (std::vector<std::vector<std::string>>{{"/sbin/ifconfig", "en5", "up"}}));
    EXPECT_EQ(sc()["interfaces"]["en5"]["up"], true);  // left up
    EXPECT_EQ(logLines(), std::vector<std::string>{
                              "Error restoreDriverProvisionedInterface failed: " + message});
}

TEST_F(DriverProvisioned, KickSortsEveryListedInterfaceIntoOneLine) {
    struct Case {
        const char* what;
        std::vector<std::vector<std::string>> setup;  // `ulvex-sim` commands (after ROOT)
        std::string iflist;
        std::vector<std::string> log;
        std::vector<std::string> refreshed;
    };
    const std::vector<Case> cases = {
        {"configured and refreshable, driver-only and not",
         {},
         "en0 en5\n",
         {"Default DHCP kick: asked configd to refresh en0",
          "Default DHCP kick: en5 is driver-provisioned and not SC-hintable — left to its own DHCP "
          "retry"},
         {"en0"}},
        {"tunnels and names pf would not take are skipped silently",
         {},
         "utun3\nen0 ipsec0  bad-name\n\n",
         {"Default DHCP kick: asked configd to refresh en0"},
         {"en0"}},
        {"an owned interface that is not refreshed is declined",
         {{"sc", "refreshable", "en1", "no"}},
         "en0 en1 en5",
         {"Default DHCP kick: asked configd to refresh en0",
          "Default DHCP kick: refresh declined for en1 — left alone",
          "Default DHCP kick: en5 is driver-provisioned and not SC-hintable — left to its own DHCP "
          "retry"},
         {"en0"}},
        {"unreadable ownership: every refusal is a decline",
         {{"sc", "add-service", "Broken", "", "--id", "0BAD"}},
         "en5 en1",
         {"Error DHCP kick: ownership unreadable, hinting only — "
          "Setup:/Network/Service/0BAD/Interface: empty DeviceName",
          "Default DHCP kick: asked configd to refresh en1",
          "Default DHCP kick: refresh declined for en5 — left alone"},
         {"en1"}},
        {"nothing to nudge", {}, "utun0\n", {"Default DHCP kick: no DHCP interfaces found"}, {}},
        {"ipconfig failing ends it silently",
         {{"fault", "ipconfig", "getiflist", "--exit", "1"}},
         "",
         {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto setup = c.setup;
        if (!c.iflist.empty())
            setup.push_back({"fault", "ipconfig", "getiflist", "--stdout", c.iflist});
        auto fresh = freshMac(setup);
        capture->clear();
        writeLines(netconfig::kickDHCPRenewal());
        EXPECT_EQ(logLines(), c.log);
        EXPECT_EQ(fresh->state("sc")["refreshes"], nlohmann::json(c.refreshed));
    }
}

TEST_F(DriverProvisioned, KickStopsAtItsBudgetAndNamesNoInterfaceItDidNotReach) {
    // configd answers en0 only after the whole budget; en1 and en5 are never reached.
    sim("sc", {"refresh-delay", "en0", "10050"});
    sim("fault", {"ipconfig", "getiflist", "--stdout", "en0 en1 en5\n"});
    auto started = std::chrono::steady_clock::now();
    writeLines(netconfig::kickDHCPRenewal());
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::seconds(12));
    const std::vector<std::string> expected = {
        "Default DHCP kick: asked configd to refresh en0",
        "Error DHCP kick ran out of its 10s budget — some interfaces were not nudged",
    };
    EXPECT_EQ(logLines(), expected);
    EXPECT_EQ(sc()["refreshes"], nlohmann::json({"en0"}));
}

}  // namespace
}  // namespace ulvex
