// LAN isolation requests beside a Hard Kill: what a residue holds back, what the lift and the
// next start make of it, and the engage that a standing blackout refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "HardKillMac.h"
#include "pf/HardKillReapply.h"
#include "pf/MainRulesetRecord.h"
#include "pf/PFCommands.h"
#include "platform/fs.h"

namespace ulvex {
namespace {

using Pending = pf::PendingLANIsolationRequest;

class LANIsolationWithHardKill : public testing::HardKillMac {
  protected:
    // The helper ends without a reboot and starts again: its memory goes, the disk and pf stay.
    void restart() {
        pf::resetHardKillProcessState();
        pf::resetLANIsolationProcessState();
        pf::reapplyHardKillAtBoot();
    }
    bool requestOnDisk() const { return platform::fs::exists(pf::lanIsolationRequestFile); }
    // pfctl -X calls so far, by token.
    std::vector<std::string> handedBack() const {
        std::vector<std::string> tokens;
        for (const auto& call : pfctlCalls())
            if (call.size() == 2 && call[0] == "-X") tokens.push_back(call[1]);
        return tokens;
    }
};

// Switched off while the blackout stood, the isolation stays off after the lift and after any
// later start, however the helper ends in between.
TEST_F(LANIsolationWithHardKill, ADisengageHeldBackByTheBlackoutIsCarriedOutByTheLift) {
    struct Case {
        const char* what;
        bool restartBeforeTheLift;
        bool foreignRulesetMeanwhile;
        std::string line;
    };
    const std::string carriedOut =
        "Default HardKill: LAN isolation was turned off while Hard Kill held pf — stock main "
        "ruleset restored";
    const std::vector<Case> cases{
        {"lifted in the same run", false, false, carriedOut},
        {"the helper restarted before the lift", true, false, carriedOut},
        {"another product loaded its ruleset meanwhile", false, true,
         "Default HardKill: LAN isolation was turned off while Hard Kill held pf: something else "
         "has replaced ULVEX's ruleset since — pf left untouched, record dropped"},
    };
    const std::string foreign = "pass quick all\nanchor \"com.apple/*\"\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(lanIsolation(true).success);
        engaged();
        ASSERT_TRUE(lanIsolation(false).success);
        EXPECT_TRUE(
            logged("Default Service: LAN isolation disengage recorded — a Hard Kill "
                   "residue is still present, nothing restored yet"));
        EXPECT_TRUE(requestOnDisk());
        if (c.restartBeforeTheLift) restart();
        if (c.foreignRulesetMeanwhile) {
            ASSERT_EQ(mac.pfctl({"-f", "-"}, foreign).code, 0);
        }
        const std::string before = mainRuleset();

        capture->clear();
        auto reply = hardKill(false);
        EXPECT_TRUE(reply.success) << reply.message.value_or("");
        EXPECT_TRUE(logged(c.line)) << c.line;
        EXPECT_TRUE(
            logged("Default Service: Hard Kill DISENGAGED and VERIFIED — anchor emptied, "
                   "pf reference released"));
        EXPECT_FALSE(pf::readMainRulesetRecord().value().has_value());
        EXPECT_FALSE(requestOnDisk());
        if (c.foreignRulesetMeanwhile) {
            EXPECT_EQ(mainRuleset(), before) << "not ours: left alone";
        } else {
            EXPECT_NE(std::find(pfctlCalls().begin(), pfctlCalls().end(),
                                std::vector<std::string>{"-f", "/etc/pf.conf"}),
                      pfctlCalls().end());
        }

        // A restart without a reboot (terminated, a crash, launchd) brings nothing back.
        restart();
        EXPECT_FALSE(isolating());
        EXPECT_TRUE(online());
        EXPECT_EQ(footprint(), testing::HardKillFootprint{});

        ASSERT_EQ(mac.pfctl({"-f", "/etc/pf.conf"}).code, 0);
        mac.pfctl({"-d"});
    }
}

// Asked for while Hard Kill owned pf, an isolation is loaded by the lift even after a restart.
TEST_F(LANIsolationWithHardKill, AnEngageHeldBackSurvivesARestartOfTheHelper) {
    engaged();
    ASSERT_TRUE(lanIsolation(true).success);
    EXPECT_TRUE(requestOnDisk());
    restart();
    EXPECT_EQ(pf::pendingLANIsolationRequest().kind, Pending::Case::engage);
    capture->clear();
    ASSERT_TRUE(hardKill(false).success);
    EXPECT_TRUE(isolating());
    EXPECT_TRUE(
        logged("Default Service: Hard Kill DISENGAGED and VERIFIED — anchor emptied, LAN "
               "isolation restored on en0"));
    EXPECT_FALSE(requestOnDisk());

    // A held-back request from before a reboot is dropped: pf started afresh.
    ASSERT_TRUE(lanIsolation(false).success);
    engaged();
    ASSERT_TRUE(lanIsolation(true).success);
    ASSERT_EQ(mac.sim("reboot").code, 0);
    restart();
    EXPECT_FALSE(requestOnDisk());
    EXPECT_EQ(pf::pendingLANIsolationRequest(), Pending{});
}

// An engage whose own load failed was answered failed: no later lift, by anyone, loads it.
TEST_F(LANIsolationWithHardKill, AnEngageWhoseLoadFailedIsNotPutBackByALaterLift) {
    fault({"/sbin/pfctl", "-f", "-", "--exit", "1", "--stderr", "syntax error\n", "--times", "1"});
    auto refused = lanIsolation(true);
    ASSERT_FALSE(refused.success);
    EXPECT_EQ(pf::pendingLANIsolationRequest(), Pending{});
    EXPECT_FALSE(requestOnDisk());

    engaged(502);
    capture->clear();
    ASSERT_TRUE(hardKill(false, 502).success);
    EXPECT_FALSE(isolating());
    for (const auto& line : lines())
        EXPECT_EQ(line.find("LAN isolation restored"), std::string::npos) << line;

    // One held back before it (here: left by a lift inside an uninstall) is not lost with it.
    const Pending earlier{Pending::Case::disengage, {}};
    ASSERT_TRUE(pf::holdBackLANIsolationRequest(earlier));
    fault({"/sbin/pfctl", "-f", "-", "--exit", "1", "--times", "1"});
    ASSERT_FALSE(lanIsolation(true).success);
    EXPECT_EQ(pf::pendingLANIsolationRequest(), earlier);
    EXPECT_TRUE(requestOnDisk());
}

// An engage held back by the blackout whose load then fails at the lift is settled by that
// lift, answered failed: neither the next start nor a later lift, by anyone, loads it.
TEST_F(LANIsolationWithHardKill, AHeldBackEngageWhoseLoadFailsAtTheLiftIsNotTriedAgain) {
    engaged();
    ASSERT_TRUE(lanIsolation(true).success);
    ASSERT_EQ(pf::pendingLANIsolationRequest().kind, Pending::Case::engage);
    fault({"/sbin/pfctl", "-f", "-", "--exit", "1", "--stderr", "syntax error\n", "--times", "1"});
    auto lifted = hardKill(false);
    EXPECT_FALSE(lifted.success);
    EXPECT_TRUE(online()) << "the blackout is lifted all the same";
    EXPECT_FALSE(isolating());
    EXPECT_EQ(pf::pendingLANIsolationRequest(), Pending{});
    EXPECT_FALSE(requestOnDisk());

    restart();
    EXPECT_FALSE(isolating());
    for (std::uint32_t uid : {501u, 502u}) {
        SCOPED_TRACE(uid);
        engaged(uid);
        ASSERT_TRUE(hardKill(false, uid).success);
        EXPECT_FALSE(isolating());
        for (const auto& line : lines())
            EXPECT_EQ(line.find("LAN isolation restored"), std::string::npos) << line;
    }
}

// The isolation's pass rules are evaluated ahead of the anchor: over a catch-all that still
// stands, traffic to the gateway would go from blocked to passed.
TEST_F(LANIsolationWithHardKill, AnEngageOverAStandingBlackoutIsRefused) {
    struct Case {
        const char* what;
        std::function<void()> leaveTheBlackout;
    };
    const std::vector<Case> cases{
        {"an engage rolled back whose anchor could not be emptied",
         [&] {
             ASSERT_TRUE(lanIsolation(true).success);
             fault({"/usr/bin/nc", "--exit", "0"});
             fault({"/sbin/pfctl", "-a", pf::blackoutAnchor, "-F", "rules", "--exit", "1"});
             ASSERT_FALSE(hardKill(true).success);
             EXPECT_TRUE(
                 logged("Error HardKill: engage failed after ULVEX suspended your LAN "
                        "isolation, and a blackout ruleset is STILL loaded — the "
                        "isolation was deliberately not put back, because its pass rules "
                        "are evaluated before the blackout and would let the gateway, "
                        "DHCP and DNS out of a machine that is otherwise cut off. Turn "
                        "Hard Kill off to get the isolation back, or run "
                        "hardkill-deactivate.sh as root."));
         }},
        {"a re-apply at start that failed with the Mac left dark",
         [&] {
             engaged();
             EXPECT_TRUE(reapplyFailsLeavingTheMacDark());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.leaveTheBlackout();
        ASSERT_EQ(mac.sim("fault", {"--clear"}).code, 0);
        ASSERT_FALSE(pf::hardKillEngaged());
        ASSERT_TRUE(anchorLoaded());
        ASSERT_FALSE(online());
        capture->clear();
        const auto loadsBefore = mac.calls().size();

        auto reply = lanIsolation(true);
        EXPECT_FALSE(reply.success);
        EXPECT_EQ(reply.message,
                  "LAN isolation was NOT engaged: a Hard Kill blackout ruleset is still loaded, "
                  "and the isolation's pass rules would be evaluated before it. Turn Hard Kill "
                  "off (ulvexctl hardkill off) or run hardkill-deactivate.sh as root, then try "
                  "again.");
        EXPECT_TRUE(
            logged("Error Service: LAN isolation engage REFUSED — a Hard Kill blackout "
                   "ruleset is still loaded"));
        EXPECT_FALSE(isolating());
        EXPECT_FALSE(mac.sim("traffic", {"--to", "192.168.1.1"}).code == 0) << "gateway blocked";
        const auto calls = mac.calls();
        for (auto call = calls.begin() + static_cast<std::ptrdiff_t>(loadsBefore);
             call != calls.end(); ++call)
            EXPECT_NE((*call)["args"][0], "-f") << "nothing loaded";

        // The rescue: a lift takes the blackout down.
        ASSERT_TRUE(hardKill(false).success);
        ASSERT_TRUE(online());
        ASSERT_TRUE(lanIsolation(false).success);
    }
}

// pf forgets every reference at a reboot and may hand the same numbers to other programs: a
// token recorded before the boot must never reach pfctl -X, marker or none.
TEST_F(LANIsolationWithHardKill, NoTokenFromBeforeTheBootReachesPfctlX) {
    for (bool marker : {true, false}) {
        SCOPED_TRACE(marker ? "with the reboot marker" : "tokens alone");
        engaged();
        const auto old = pf::allHeldTokens().value();
        ASSERT_EQ(old.size(), 1u);
        if (!marker) {
            ASSERT_TRUE(pf::clearHardKillFlag());
        }
        ASSERT_EQ(mac.sim("reboot").code, 0);
        // Another program's reference now, perhaps under the very same number.
        ASSERT_EQ(mac.pfctl({"-E"}).code, 0);
        ASSERT_EQ(mac.sim("calls", {"--clear"}).code, 0);
        capture->clear();

        restart();
        EXPECT_TRUE(logged("Default HardKill: pf token " + old[0].token +
                           " predates this boot — it names no reference of ours and was removed "
                           "from the state directory without pfctl -X"));
        if (marker) {
            ASSERT_TRUE(hardKill(false).success);
        }
        for (const auto& token : handedBack())
            EXPECT_NE(token, old[0].token);
        const auto allHeld = pf::allHeldTokens().value();
        for (const auto& held : allHeld)
            EXPECT_NE(held.token, old[0].token);
        EXPECT_EQ(pfReferences().size(), 1u) << "the other program's reference stands";
        ASSERT_EQ(mac.sim("reboot").code, 0);
    }
}

// The note of a load under way is on disk before pfctl loads: a crash during the load finds it.
TEST_F(LANIsolationWithHardKill, TheNoteOfALoadUnderWayPrecedesTheLoad) {
    fault({"/sbin/pfctl", "-f", "-", "--delay-ms", "1500", "--exit", "1", "--times", "1"});
    auto engage = std::async(std::launch::async, [&] { return lanIsolation(true); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(platform::fs::exists(pf::mainRulesetLoadingFile)) << "held in pfctl -f";
    EXPECT_FALSE(engage.get().success);
    EXPECT_FALSE(platform::fs::exists(pf::mainRulesetLoadingFile)) << "removed after the load";
}

}  // namespace
}  // namespace ulvex
