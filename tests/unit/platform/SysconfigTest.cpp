// The simulated Mac's SystemConfiguration: sessions, commits against other writers, paths.
#include "platform/sysconfig.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/sim_records.h"
#include "support/SimulatedMac.h"

namespace ulvex::platform::sysconfig {
namespace {

class Sysconfig : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(mac.ready());
        mac.useAsSystemRoot();
    }
    testing::SimulatedMac mac;
    std::shared_ptr<SystemConfiguration> sc = makeSimulatedMacSystemConfiguration();
};

TEST_F(Sysconfig, ASessionThatReadBeforeAnotherCommitIsStale) {
    auto early = sc->preferencesCreate("test");
    ASSERT_TRUE(early);
    auto set = early->copyCurrentSet();
    ASSERT_TRUE(set && set->setID);
    std::string path = "/Sets/" + *set->setID + "/Network/Interface/en0";
    ASSERT_TRUE(early->pathSetValue(path, {{"DisableUntilNeeded", 1}}));
    // Uncommitted changes are the session's own.
    EXPECT_EQ(early->pathGetValue(path), (PropertyList{{"DisableUntilNeeded", 1}}));
    EXPECT_EQ(sc->preferencesCreate("test")->pathGetValue(path), std::nullopt);
    EXPECT_EQ(sc->error(), kSCStatusNoKey);

    ASSERT_EQ(mac.run("/usr/sbin/networksetup", {"-setv6off", "Wi-Fi"}).code, 0);
    EXPECT_FALSE(early->commitChanges());
    EXPECT_EQ(sc->error(), kSCStatusStale);

    auto fresh = sc->preferencesCreate("test");
    ASSERT_TRUE(fresh->pathSetValue(path, {{"DisableUntilNeeded", 0}}));
    ASSERT_TRUE(fresh->commitChanges());
    EXPECT_EQ(sc->preferencesCreate("test")->pathGetValue(path),
              (PropertyList{{"DisableUntilNeeded", 0}}));
    // Only dictionaries live at paths; links are followed.
    EXPECT_FALSE(fresh->pathSetValue(path, PropertyList(3)));
    EXPECT_EQ(sc->error(), kSCStatusInvalidArgument);
    auto services = fresh->copyServices(*set);
    ASSERT_TRUE(services && !services->empty());
    auto linked = fresh->pathGetValue("/Sets/" + *set->setID + "/Network/Service/" +
                                      services->front().serviceID);
    ASSERT_TRUE(linked);
    EXPECT_EQ((*linked)["UserDefinedName"], "Wi-Fi");
}

TEST_F(Sysconfig, NoStoreNoHandles) {
    ASSERT_TRUE(std::filesystem::remove(
        mac.hostPath(platform::sim_records::recordPath(platform::sim_records::sc::facility))));
    EXPECT_EQ(sc->preferencesCreate("test"), nullptr);
    EXPECT_EQ(sc->dynamicStoreCreate("test"), nullptr);
    EXPECT_EQ(sc->error(), kSCStatusNoStoreServer);
    EXPECT_EQ(sc->interfaceCopyAll(), std::nullopt);
}

}  // namespace
}  // namespace ulvex::platform::sysconfig
