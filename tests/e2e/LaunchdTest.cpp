// ulvex-sim launchd as a Mac's launchd: one serves a simulated Mac, and a reboot while it serves
// brings the service back at boot.
#include <gtest/gtest.h>

#include <filesystem>

#include "HardKillDaemonMac.h"
#include "platform/xpc.h"
#include "service/UlvexHelperConstants.h"
#include "support/TestPaths.h"

namespace ulvex::e2e {
namespace {

namespace stdfs = std::filesystem;

class Launchd : public HardKillDaemonMac {
  protected:
    bool socketThere() const {
        return stdfs::exists(stdfs::symlink_status(mac.hostPath(
            platform::xpc::Listener::socketPath(UlvexHelperConstants::machServiceName))));
    }
    std::string ping() { return runCtl(mac, ctl, {"ping"}).out; }
};

// The second says which process serves the Mac and leaves its socket alone, even once it ended.
TEST_F(Launchd, OneServesAMacAtATime) {
    Daemon daemon(mac);
    ASSERT_EQ(ping(), "ULVEX Helper 2.10.0\n");
    const auto serving = mac.state("launchd")["pid"].get<int>();

    auto second =
        mac.sim("launchd", {"--", testing::buildPath("ulvex-helper"), "--system-root", mac.root()});
    EXPECT_EQ(second.code, 1);
    EXPECT_NE(second.err.find("is served already by ulvex-sim launchd (pid " +
                              std::to_string(serving) + ")"),
              std::string::npos)
        << second.err;
    EXPECT_TRUE(socketThere());
    EXPECT_EQ(mac.state("launchd")["pid"].get<int>(), serving);
    EXPECT_EQ(ping(), "ULVEX Helper 2.10.0\n");
    EXPECT_EQ(countOf(daemon.log(), "ulvex-sim launchd: started"), 1u);
}

// As at a Mac's restart: the helper is stopped, and at boot the socket is there again and the
// next request starts a fresh helper.
TEST_F(Launchd, RebootWhileServingBringsTheServiceBack) {
    Daemon daemon(mac);
    ASSERT_EQ(ping(), "ULVEX Helper 2.10.0\n");
    const pid_t before = daemon.helperPid();

    auto reboot = mac.sim("reboot");
    ASSERT_EQ(reboot.code, 0) << reboot.err;
    const std::string log = daemon.log();
    EXPECT_NE(log.find("ulvex-sim launchd: helper killed by signal 15"), std::string::npos) << log;
    EXPECT_TRUE(socketThere()) << "back before the reboot returns";
    EXPECT_EQ(ping(), "ULVEX Helper 2.10.0\n") << daemon.log();
    EXPECT_EQ(countOf(daemon.log(), "ulvex-sim launchd: started"), 2u);
    EXPECT_NE(daemon.helperPid(), before);
    EXPECT_EQ(daemon.waitForExit(std::chrono::milliseconds(100)), std::nullopt);
}

// What was uninstalled before the restart is not loaded at boot.
TEST_F(Launchd, RebootWithoutThePropertyListUnloads) {
    Daemon daemon(mac);
    ASSERT_TRUE(stdfs::remove(mac.hostPath(UlvexHelperConstants::daemonPlistPath)));
    ASSERT_EQ(mac.sim("reboot").code, 0);
    EXPECT_EQ(daemon.waitForExit(std::chrono::seconds(5)), 0);
    EXPECT_NE(daemon.log().find("not loaded at boot"), std::string::npos) << daemon.log();
    EXPECT_FALSE(socketThere());
    EXPECT_EQ(runCtl(mac, ctl, {"ping"}).code, 3);
}

}  // namespace
}  // namespace ulvex::e2e
