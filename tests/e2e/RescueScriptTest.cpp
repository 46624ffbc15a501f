// The Hard Kill rescue script, run as installed on the simulated Mac, without a helper that can
// help: after each kind of engage, with the helper killed, wedged inside a locked request, or
// gone altogether.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "HardKillDaemonMac.h"
#include "pf/StatePaths.h"
#include "service/UlvexHelperConstants.h"

namespace ulvex::e2e {
namespace {

namespace C = UlvexHelperConstants;

const std::string nothingStands =
    "Nothing of ULVEX's stands: no blackout rules, no pf reference, no main ruleset of ULVEX's, "
    "and nothing for the next start to re-apply.\n";

// Every record a start of the helper acts on, and the token files.
const std::vector<std::string> records{
    pf::hardKillFlagFile,        pf::hardKillOwnerFile,     pf::primaryTokenFile,
    pf::emergencyTokenFile,      pf::mainRulesetRecordFile, pf::mainRulesetLoadingFile,
    pf::lanIsolationRequestFile, pf::legacyPriorFile,       pf::legacyPreRulesetFile};

enum class Engage { plain, overLANIsolation, reappliedAtStart };
enum class Helper { killed, wedged, absent };

struct RescueCase {
    std::string name;
    Engage engage;
    Helper helper;
};

class RescueScript : public HardKillDaemonMac {
  protected:
    void start() {
        daemon.reset();
        daemon = std::make_unique<Daemon>(mac);
    }
    testing::ToolResult rescue() const { return mac.run(C::rescueScriptPath, {}); }
    std::vector<std::string> recordsLeft() const {
        std::vector<std::string> left;
        for (const auto& record : records)
            if (exists(record)) left.push_back(record);
        return left;
    }
    void lanIsolationOn() {
        auto on = runCtl(mac, ctl,
                         {"lan-isolation", "on", "--interface", "en0", "--gateway", "192.168.1.1",
                          "--subnet", "192.168.1.0/24"});
        ASSERT_EQ(on.code, 0) << on.err;
    }

    std::unique_ptr<Daemon> daemon;
};

class RescueAfterEngage : public RescueScript, public ::testing::WithParamInterface<RescueCase> {};

TEST_P(RescueAfterEngage, LiftsTheBlackoutAndLeavesNothingBehind) {
    const auto& c = GetParam();
    const std::string stock = mac.pfctl({"-sr"}).out;
    start();
    if (c.engage == Engage::overLANIsolation) lanIsolationOn();
    auto on = runCtl(mac, ctl, {"hardkill", "on"});
    ASSERT_EQ(on.code, 0) << on.err;
    if (c.engage == Engage::overLANIsolation) {
        lanIsolationOn();  // held back while the blackout stands
        ASSERT_TRUE(exists(pf::mainRulesetRecordFile));
        ASSERT_TRUE(exists(pf::lanIsolationRequestFile));
    }
    if (c.engage == Engage::reappliedAtStart) {
        daemon.reset();
        ASSERT_EQ(mac.sim("reboot").code, 0);
        ASSERT_TRUE(online());
        start();
        ASSERT_EQ(runCtl(mac, ctl, {"ping"}).code, 0);
        ASSERT_TRUE(daemon->waitForLog("Hard Kill re-applied at start from persisted state"));
    }
    ASSERT_FALSE(online());
    const auto held = pfReferences();
    ASSERT_EQ(held.size(), 1u);
    ASSERT_TRUE(exists(pf::hardKillFlagFile));

    std::unique_ptr<testing::RunningTool> wedged;
    switch (c.helper) {
        case Helper::killed: {
            const pid_t helper = daemon->helperPid();
            ASSERT_GT(helper, 0);
            ASSERT_EQ(::kill(helper, SIGKILL), 0);
            ASSERT_TRUE(daemon->waitForLog("helper killed by signal 9"));
            break;
        }
        case Helper::wedged: {
            // A lift holds the pf lock while its first pfctl hangs.
            const std::vector<std::string> listing{"-a", pf::blackoutAnchor, "-sr"};
            std::vector<std::string> fault{"/sbin/pfctl"};
            fault.insert(fault.end(), listing.begin(), listing.end());
            fault.insert(fault.end(), {"--hang", "--times", "1"});
            ASSERT_EQ(mac.sim("fault", fault).code, 0);
            // (The raw call: ulvexctl's lift reads the status first, outside the lock.)
            wedged = testing::startProgram(
                ctl,
                {"--system-root", mac.root(), "call", "setHardKillWithEngaged:reply:", "false"},
                std::filesystem::path(mac.root()).parent_path(), mac.processGroup());
            ASSERT_TRUE(eventually([&] {
                for (const auto& call : mac.calls())
                    if (call["tool"] == "/sbin/pfctl" && call["args"] == listing &&
                        call["exit"].is_null())
                        return true;
                return false;
            })) << wedged->errorOutput()
                << ::testing::PrintToString(mac.calls());
            break;
        }
        case Helper::absent:
            daemon.reset();
            std::filesystem::remove_all(mac.hostPath(C::helperBundlePath));
            break;
    }

    auto rescued = rescue();
    EXPECT_EQ(rescued.code, 0) << rescued.out << rescued.err;
    EXPECT_TRUE(rescued.out.ends_with(nothingStands)) << rescued.out;
    EXPECT_NE(rescued.out.find("gave back pf reference " + held[0] + "\n"), std::string::npos)
        << rescued.out;
    EXPECT_TRUE(online());
    EXPECT_TRUE(pfReferences().empty());
    EXPECT_EQ(recordsLeft(), std::vector<std::string>{});
    EXPECT_EQ(mac.pfctl({"-sr"}).out, stock) << "no main ruleset of ULVEX's";
    EXPECT_EQ(mac.pfctl({"-a", pf::blackoutAnchor, "-sr"}).out, "");

    // The next start finds nothing to re-apply (a wedged helper is still running).
    if (c.helper == Helper::wedged) return;
    if (!daemon) start();
    ASSERT_EQ(runCtl(mac, ctl, {"ping"}).code, 0);
    const std::string log = daemon->log();
    const std::string lastStart = log.substr(log.rfind("ULVEX Helper starting"));
    auto status = runCtl(mac, ctl, {"hardkill", "residue"});
    EXPECT_EQ(status.out,
              "Hard Kill residue: none — no blackout rules, no reboot marker, no pf reference\n");
    EXPECT_TRUE(online());
    EXPECT_EQ(lastStart.find("[HardKill]", lastStart.find("install path:") + 1), std::string::npos)
        << "no pf work at start: " << lastStart;
}

INSTANTIATE_TEST_SUITE_P(
    EveryEngage, RescueAfterEngage,
    ::testing::Values(
        RescueCase{"PlainHelperKilled", Engage::plain, Helper::killed},
        RescueCase{"PlainHelperWedged", Engage::plain, Helper::wedged},
        RescueCase{"PlainHelperAbsent", Engage::plain, Helper::absent},
        RescueCase{"OverLANIsolationHelperKilled", Engage::overLANIsolation, Helper::killed},
        RescueCase{"OverLANIsolationHelperWedged", Engage::overLANIsolation, Helper::wedged},
        RescueCase{"OverLANIsolationHelperAbsent", Engage::overLANIsolation, Helper::absent},
        RescueCase{"ReappliedAtStartHelperKilled", Engage::reappliedAtStart, Helper::killed},
        RescueCase{"ReappliedAtStartHelperWedged", Engage::reappliedAtStart, Helper::wedged},
        RescueCase{"ReappliedAtStartHelperAbsent", Engage::reappliedAtStart, Helper::absent}),
    [](const auto& info) { return info.param.name; });

// A reference pf will not hand back stays recorded and is named; the exit status says so. One
// pf no longer knows (from before a restart) is forgotten.
TEST_F(RescueScript, AReferencePfKeepsIsNamedAndFailsTheRescue) {
    start();
    ASSERT_EQ(runCtl(mac, ctl, {"hardkill", "on"}).code, 0);
    daemon.reset();
    const auto token = pfReferences().at(0);
    std::ofstream(mac.hostPath(pf::primaryTokenFile), std::ios::app) << "12345\n";
    std::ofstream(mac.hostPath(pf::emergencyTokenFile)) << "23456\n";
    ASSERT_EQ(mac.sim("fault", {"/sbin/pfctl", "-X", token, "--exit", "1", "--stderr",
                                "pfctl: DIOCSTOPREF: Device busy\n"})
                  .code,
              0);
    auto rescued = rescue();
    EXPECT_EQ(rescued.code, 1) << rescued.out;
    EXPECT_NE(rescued.out.find("pfctl -X " + token + " failed: pfctl: DIOCSTOPREF: Device busy\n"),
              std::string::npos)
        << rescued.out;
    for (const std::string stale : {"12345", "23456"})
        EXPECT_NE(rescued.out.find("pf reference " + stale + " is no longer held by pf"),
                  std::string::npos)
            << rescued.out;
    EXPECT_NE(rescued.out.find("STILL STANDING: pf reference(s) of ULVEX's not given back: " +
                               token + " — as root: pfctl -X <number>, one call each\n"),
              std::string::npos)
        << rescued.out;
    EXPECT_TRUE(online()) << "the blackout itself is lifted";
    EXPECT_EQ(recordsLeft(), std::vector<std::string>{pf::primaryTokenFile});
    EXPECT_EQ(readFile(mac.hostPath(pf::primaryTokenFile)), token + "\n");

    // Once pf lets go, a second run finishes the job.
    ASSERT_EQ(mac.sim("fault", {"--clear"}).code, 0);
    rescued = rescue();
    EXPECT_EQ(rescued.code, 0) << rescued.out;
    EXPECT_TRUE(pfReferences().empty());
    EXPECT_EQ(recordsLeft(), std::vector<std::string>{});
}

// A blackout of an older helper generation in the main ruleset: the stock ruleset goes back, and
// so do the records once it is gone. A main ruleset another product loaded over ULVEX's
// isolation is left alone; ULVEX's isolation is not.
TEST_F(RescueScript, MainRulesets) {
    const std::string stock = mac.pfctl({"-sr"}).out;
    ASSERT_EQ(mac.pfctl({"-e"}).code, 0);
    ASSERT_EQ(mac.pfctl({"-f", "-"}, "block drop quick all\n").code, 0);
    std::filesystem::create_directories(mac.hostPath(pf::stateDirectory));
    std::ofstream(mac.hostPath(pf::legacyPriorFile)) << "x";
    ASSERT_FALSE(online());
    auto rescued = rescue();
    EXPECT_EQ(rescued.code, 0) << rescued.out;
    EXPECT_NE(rescued.out.find("reloaded the stock main ruleset (/etc/pf.conf)\n"),
              std::string::npos)
        << rescued.out;
    EXPECT_TRUE(online());
    EXPECT_EQ(mac.pfctl({"-sr"}).out, stock);
    EXPECT_EQ(recordsLeft(), std::vector<std::string>{});

    start();
    lanIsolationOn();
    daemon.reset();
    const std::string other = "pass out quick all\n";
    ASSERT_EQ(mac.pfctl({"-f", "-"}, other).code, 0);
    const std::string replaced = mac.pfctl({"-sr"}).out;
    rescued = rescue();
    EXPECT_EQ(rescued.code, 0) << rescued.out;
    EXPECT_NE(
        rescued.out.find("the main ruleset is no longer the one ULVEX loaded — left as it is"),
        std::string::npos)
        << rescued.out;
    EXPECT_EQ(mac.pfctl({"-sr"}).out, replaced);
    EXPECT_EQ(recordsLeft(), std::vector<std::string>{});

    // ULVEX's LAN isolation itself is ULVEX's main ruleset: the stock one goes back.
    start();
    lanIsolationOn();
    daemon.reset();
    ASSERT_NE(mac.pfctl({"-sr"}).out, stock);
    rescued = rescue();
    EXPECT_EQ(rescued.code, 0) << rescued.out;
    EXPECT_NE(rescued.out.find("reloaded the stock main ruleset (/etc/pf.conf)\n"),
              std::string::npos)
        << rescued.out;
    EXPECT_EQ(mac.pfctl({"-sr"}).out, stock);
    EXPECT_EQ(recordsLeft(), std::vector<std::string>{});
}

// pf drops an anchor emptied of everything, and listing a missing anchor fails with
// "DIOCGETRULES: Invalid argument" (with an exit status not confirmed): that is an empty anchor.
// Any other failure leaves the blackout unconfirmed, and the rescue fails.
TEST_F(RescueScript, AnAnchorListingThatFails) {
    const struct {
        std::string stderrText;
        int code;
        std::string line;
    } cases[] = {
        {"pfctl: DIOCGETRULES: Invalid argument\n", 0, "  the blackout anchor is empty\n"},
        {"pfctl: Operation not permitted\n", 1,
         "STILL STANDING: the blackout anchor " + pf::blackoutAnchor +
             " could not be read: pfctl: Operation not permitted\n"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(mac.sim("fault", {"/sbin/pfctl", "-a", pf::blackoutAnchor, "-sr", "--exit", "1",
                                    "--stderr", c.stderrText, "--times", "1"})
                      .code,
                  0);
        auto rescued = rescue();
        EXPECT_EQ(rescued.code, c.code) << rescued.out;
        EXPECT_NE(rescued.out.find("Checking what stands:\n" + c.line), std::string::npos)
            << rescued.out;
    }
}

// It runs as root and executes the Mac's pfctl: a tool directory another account could change
// makes it refuse before it touches anything.
TEST_F(RescueScript, RefusesToolsAnotherAccountCouldReplace) {
    start();
    ASSERT_EQ(runCtl(mac, ctl, {"hardkill", "on"}).code, 0);
    daemon.reset();
    const auto sbin = mac.hostPath("/sbin");
    ASSERT_EQ(::chmod(sbin.c_str(), 0777), 0);
    auto rescued = rescue();
    EXPECT_EQ(rescued.code, 2);
    EXPECT_EQ(rescued.err, "hardkill-deactivate: " + sbin +
                               " is not a directory only root can change — nothing was done\n");
    EXPECT_FALSE(online());
    EXPECT_TRUE(exists(pf::hardKillFlagFile));
}

}  // namespace
}  // namespace ulvex::e2e
