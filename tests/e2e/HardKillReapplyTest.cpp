// The start-up re-apply through the whole daemon: restarts of the helper under ulvex-sim
// launchd, reboots of the simulated Mac, and what each start finds on disk.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "HardKillDaemonMac.h"
#include "pf/StatePaths.h"

namespace ulvex::e2e {
namespace {

using Clock = std::chrono::steady_clock;

class HardKillReapply : public HardKillDaemonMac {
  protected:
    // A fresh launchd (and with the next request a fresh helper); the one before is stopped.
    void start() {
        daemon.reset();
        daemon = std::make_unique<Daemon>(mac);
    }
    void stop() { daemon.reset(); }
    void reboot() {
        stop();
        ASSERT_EQ(mac.sim("reboot").code, 0);
    }
    // Starts the helper (if none runs) and waits until it answers.
    void ping() {
        auto result = runCtl(mac, ctl, {"ping"});
        ASSERT_EQ(result.code, 0) << result.err << daemon->log();
    }
    void fault(const std::vector<std::string>& args) { ASSERT_EQ(mac.sim("fault", args).code, 0); }

    std::vector<std::string> recordedTokens() const {
        std::ifstream in(mac.hostPath(pf::primaryTokenFile));
        std::vector<std::string> tokens;
        for (std::string line; std::getline(in, line);)
            tokens.push_back(line);
        return tokens;
    }
    // Where the last `needle` stands in the launchd log (npos: nowhere).
    std::size_t lastAt(const std::string& needle) const { return daemon->log().rfind(needle); }

    std::unique_ptr<Daemon> daemon;
};

TEST_F(HardKillReapply, RestartsAndARebootWithTheMarker) {
    start();
    auto on = runCtl(mac, ctl, {"hardkill", "on"});
    ASSERT_EQ(on.code, 0) << on.err;
    const auto first = pfReferences();
    ASSERT_EQ(first.size(), 1u);

    // The helper restarts, pf kept everything: nothing is taken again.
    start();
    ping();
    EXPECT_TRUE(daemon->waitForLog(
        "Hard Kill re-apply at start: the cut is already standing — nothing re-taken"));
    EXPECT_EQ(pfReferences(), first);
    EXPECT_EQ(recordedTokens(), first);

    // A reboot empties the anchor and drops every reference. The re-apply runs before the
    // listener exists: a client that connects meanwhile is answered only after it.
    reboot();
    ASSERT_TRUE(online());
    fault({"/sbin/ping", "--exit", "2", "--delay-ms", "800", "--times", "1"});
    start();
    auto begin = Clock::now();
    ping();
    EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(800));
    const std::string reapplied =
        "Hard Kill re-applied at start from persisted state — anchor loaded, pf reference held";
    EXPECT_TRUE(daemon->waitForLog(reapplied, 1));
    // (The accept may be logged just before "Listener resumed": it runs on its own thread.)
    EXPECT_LT(lastAt(reapplied), lastAt("Listener resumed on"));
    EXPECT_LT(lastAt(reapplied), lastAt("Accepted XPC connection"));
    EXPECT_NE(daemon->log().find("pf token " + first[0] +
                                 " predates this boot — it names no reference of ours and was "
                                 "removed from the state directory without pfctl -X"),
              std::string::npos);
    const auto second = pfReferences();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second, first);
    EXPECT_EQ(recordedTokens(), second) << "exactly the new token on disk";
    EXPECT_FALSE(online());

    // ... so the next lift is proven.
    auto off = runCtl(mac, ctl, {"hardkill", "off"});
    EXPECT_EQ(off.out, "Hard Kill off: lifted — the blackout is gone, proven\n") << off.err;
    EXPECT_TRUE(daemon->waitForLog(
        "Hard Kill DISENGAGED and VERIFIED — anchor emptied, pf reference released"));
    EXPECT_TRUE(online());
    EXPECT_TRUE(pfReferences().empty());
}

// pf starts with the stock ruleset, which lists just like the isolation-suspended one: a record
// from before the boot must not make the lift load that isolation again.
TEST_F(HardKillReapply, AnIsolationSuspendedBeforeTheRebootIsNotPutBack) {
    start();
    ASSERT_EQ(runCtl(mac, ctl,
                     {"lan-isolation", "on", "--interface", "en0", "--gateway", "192.168.1.1",
                      "--subnet", "192.168.1.0/24"})
                  .code,
              0);
    ASSERT_EQ(runCtl(mac, ctl, {"hardkill", "on"}).code, 0);
    ASSERT_TRUE(exists(pf::mainRulesetRecordFile));
    reboot();
    const std::string stock = mac.pfctl({"-sr"}).out;
    start();
    ping();
    EXPECT_TRUE(daemon->waitForLog(
        "the main ruleset record predates this boot — pf started with its stock ruleset, so "
        "nothing of ULVEX's is loaded there; record removed"));
    EXPECT_FALSE(exists(pf::mainRulesetRecordFile));
    EXPECT_FALSE(online());

    ASSERT_EQ(runCtl(mac, ctl, {"hardkill", "off"}).code, 0);
    EXPECT_TRUE(daemon->waitForLog(
        "Hard Kill DISENGAGED and VERIFIED — anchor emptied, pf reference released"));
    EXPECT_EQ(mac.pfctl({"-sr"}).out, stock);
}

TEST_F(HardKillReapply, ProbesThatGetThroughLeaveTheMarkerAndWithdrawTheOwner) {
    start();
    ASSERT_EQ(runCtl(mac, ctl, {"hardkill", "on"}).code, 0);
    reboot();
    fault({"/sbin/ping6", "--exit", "0"});
    start();
    ping();
    EXPECT_TRUE(daemon->waitForLog(
        "Hard Kill re-apply at start FAILED; no blackout is standing (rules=absent, pf "
        "enabled=false). This says nothing about whether the Mac has internet. Cause: traffic "
        "still leaves this Mac with the blackout loaded (ICMPv6 to 2606:4700:4700::1111) — this "
        "is not a cut"))
        << daemon->log();
    EXPECT_TRUE(exists(pf::hardKillFlagFile));
    EXPECT_FALSE(exists(pf::hardKillOwnerFile));
    EXPECT_TRUE(pfReferences().empty());
    EXPECT_TRUE(recordedTokens().empty());
    auto status = runCtl(mac, ctl, {"hardkill", "status"});
    EXPECT_EQ(status.out,
              "Hard Kill: off — no blackout rules loaded, but the reboot marker is present (the "
              "next start re-applies the blackout)\n");
}

// isolation on, Hard Kill on, isolation off (held back), Hard Kill off, then the helper ends and
// starts again without a reboot: the isolation the user switched off stays off.
TEST_F(HardKillReapply, AnIsolationSwitchedOffDuringTheBlackoutStaysOffAfterARestart) {
    start();
    const std::vector<std::vector<std::string>> steps{
        {"lan-isolation", "on", "--interface", "en0", "--gateway", "192.168.1.1", "--subnet",
         "192.168.1.0/24"},
        {"hardkill", "on"},
        {"lan-isolation", "off"},
        {"hardkill", "off"},
    };
    for (const auto& step : steps) {
        auto result = runCtl(mac, ctl, step);
        ASSERT_EQ(result.code, 0) << step[0] << " " << step[1] << ": " << result.err;
    }
    EXPECT_TRUE(
        daemon->waitForLog("LAN isolation disengage recorded — a Hard Kill residue is "
                           "still present, nothing restored yet"));
    const std::string stock = "anchor \"com.apple/*\" all";
    auto isolating = [&] {
        return mac.pfctl({"-sr"}).out.find("pass quick on en0") != std::string::npos;
    };
    EXPECT_FALSE(isolating());
    EXPECT_FALSE(exists(pf::mainRulesetRecordFile));

    start();  // the helper is terminated; launchd starts it again at the next request
    ping();
    EXPECT_FALSE(isolating());
    EXPECT_TRUE(online());
    EXPECT_NE(mac.pfctl({"-sr"}).out.find(stock), std::string::npos);
}

TEST_F(HardKillReapply, TokensWithoutAMarkerAreHandedBack) {
    auto enabled = mac.pfctl({"-E"});
    ASSERT_EQ(enabled.code, 0);
    const std::string token = enabled.err.substr(
        enabled.err.rfind(": ") + 2, enabled.err.rfind('\n') - enabled.err.rfind(": ") - 2);
    std::filesystem::create_directories(mac.hostPath(pf::stateDirectory));
    std::ofstream(mac.hostPath(pf::primaryTokenFile)) << token << "\n";
    ASSERT_EQ(pfReferences(), std::vector<std::string>{token});

    start();
    ping();
    EXPECT_TRUE(daemon->waitForLog("gave back a pf reference left over from a previous run"));
    EXPECT_TRUE(pfReferences().empty());
    EXPECT_FALSE(exists(pf::primaryTokenFile));
}

// What an older generation left: its blackout replaced the main ruleset.
TEST_F(HardKillReapply, LegacyTakeOverRecords) {
    const std::string stock = mac.pfctl({"-sr"}).out;
    const std::string pfConf = mac.hostPath("/etc/pf.conf");
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string line;
        bool recordStays;
    };
    auto legacyBlackout = [this] {
        ASSERT_EQ(mac.pfctl({"-f", "-"}, "block drop quick all\n").code, 0);
    };
    const std::vector<Case> cases{
        {"nothing of it loaded any more", [] {},
         "legacy take-over record found with nothing loaded in the main ruleset — removing the "
         "record",
         false},
        {"still loaded: unwound",
         [&] {
             legacyBlackout();
             std::ofstream(mac.hostPath(pf::mainRulesetRecordFile)) << "{}";
         },
         "legacy main-ruleset blackout unwound — stock rules loaded, record removed", false},
        {"the main ruleset cannot be read",
         [&] {
             legacyBlackout();
             fault({"/sbin/pfctl", "-sr", "--exit", "1"});
         },
         "legacy take-over record found, but pfctl -sr did not answer (1) — leaving both alone",
         true},
        {"the stock file is missing",
         [&] {
             legacyBlackout();
             std::filesystem::rename(pfConf, pfConf + ".away");
         },
         "LEGACY BLACKOUT STILL STANDING — pfctl -f /etc/pf.conf failed (1). This Mac is dark "
         "from a pre-anchor Hard Kill and this daemon could not undo it. Run "
         "/Library/PrivilegedHelperTools/com.ulvex.desktop/hardkill-deactivate.sh as root.",
         true},
        {"the catch-all is still there after the reload",
         [&] {
             legacyBlackout();
             fault({"/sbin/pfctl", "-f", "/etc/pf.conf", "--exit", "0"});
         },
         "LEGACY BLACKOUT MAY STILL STAND — stock was loaded but the catch-all is still readable "
         "(or pf stopped answering). Keeping the record so the next start tries again.",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::create_directories(mac.hostPath(pf::stateDirectory));
        std::ofstream(mac.hostPath(pf::legacyPreRulesetFile)) << "x";
        c.arrange();
        start();
        ping();
        EXPECT_TRUE(daemon->waitForLog(c.line)) << daemon->log();
        EXPECT_EQ(exists(pf::legacyPreRulesetFile), c.recordStays);
        if (!c.recordStays) {
            EXPECT_EQ(mac.pfctl({"-sr"}).out, stock);
            EXPECT_FALSE(exists(pf::mainRulesetRecordFile));
        }

        stop();
        ASSERT_EQ(mac.sim("fault", {"--clear"}).code, 0);
        if (std::filesystem::exists(pfConf + ".away"))
            std::filesystem::rename(pfConf + ".away", pfConf);
        ASSERT_EQ(mac.pfctl({"-f", "/etc/pf.conf"}).code, 0);
    }
}

}  // namespace
}  // namespace ulvex::e2e
