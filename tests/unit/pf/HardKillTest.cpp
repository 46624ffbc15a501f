// setHardKill on simulated Macs, called as the protocol adapter calls it; after each request the
// footprint (marker, owner, anchor, references in pf and on disk, hardKillEngaged) is checked.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "HardKillMac.h"
#include "PFLockHolder.h"
#include "pf/BlackoutVerification.h"
#include "pf/MainRulesetRecord.h"
#include "pf/PFCommands.h"
#include "platform/fs.h"
#include "support/FailureOf.h"

namespace ulvex {
namespace {

using testing::HardKillFootprint;
using testing::Reply;

const HardKillFootprint nothing{};
const std::string rescue =
    "Treat this Mac as possibly still cut off. To be sure, run: sudo "
    "/Library/PrivilegedHelperTools/com.ulvex.desktop/hardkill-deactivate.sh";

class HardKill : public testing::HardKillMac {
  protected:
    std::string onlyReference() const {
        auto refs = pfReferences();
        return refs.size() == 1 ? refs[0] : std::string("(" + std::to_string(refs.size()) + ")");
    }
    std::size_t position(const std::vector<std::string>& args) const {
        auto calls = pfctlCalls();
        for (std::size_t i = 0; i < calls.size(); ++i)
            if (calls[i] == args) return i;
        return calls.size();
    }
};

TEST_F(HardKill, EngageAndLiftOnAFreshMac) {
    // The first blackout after an install: nothing has made the state directory yet, and the
    // owner is still recorded.
    ASSERT_FALSE(std::filesystem::exists(mac.hostPath(pf::stateDirectory)));
    ASSERT_TRUE(online());

    auto reply = hardKill(true);
    EXPECT_EQ(reply.count, 1);
    EXPECT_TRUE(reply.success);
    EXPECT_EQ(reply.message, std::nullopt);
    EXPECT_EQ(footprint(), standing(501, onlyReference()));
    EXPECT_FALSE(online());
    EXPECT_EQ(callsOf("/sbin/ping") + callsOf("/sbin/ping6") + callsOf("/usr/bin/nc"), 3u);
    EXPECT_EQ(callsOf("/usr/sbin/ipconfig"), 0u) << "the engage never nudges DHCP";
    EXPECT_TRUE(logged("Default Service: Hard Kill ENGAGED — total blackout, all interfaces"));
    // Flushed after the load, so no connection outlives the cut.
    EXPECT_LT(position({"-a", pf::blackoutAnchor, "-f", "-"}), position({"-F", "states"}));

    capture->clear();
    reply = hardKill(false);
    EXPECT_EQ(reply.count, 1);
    EXPECT_TRUE(reply.success);
    EXPECT_EQ(reply.message, std::nullopt);
    EXPECT_EQ(footprint(), nothing);
    EXPECT_TRUE(online());
    EXPECT_TRUE(
        logged("Default Service: Hard Kill DISENGAGED and VERIFIED — anchor emptied, pf reference "
               "released"));
    EXPECT_TRUE(logged("Default HardKill: DHCP kick: asked configd to refresh en0, en1"));
}

// Each refusal before anything is changed: no reference taken, no owner left behind.
TEST_F(HardKill, StaticRefusals) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string reason;
    };
    auto loadMain = [this](const std::string& rules) {
        ASSERT_EQ(mac.pfctl({"-f", "-"}, rules).code, 0);
    };
    const std::vector<Case> cases{
        {"main ruleset unreadable",
         [this] {
             fault({"/sbin/pfctl", "-sr", "--exit", "1"});
         },
         "the current pf ruleset could not be read, so ULVEX cannot tell whether another rule "
         "would let traffic past the blackout"},
        {"a quick pass ahead of Apple's anchors",
         [&] { loadMain("pass out quick proto tcp to any port 443\nanchor \"com.apple/*\"\n"); },
         "another pf rule passes traffic before ULVEX's blackout is reached, so the cut would not "
         "be complete: pass out quick proto tcp from any to any port = https flags S/SA keep "
         "state"},
        {"another product's anchor called first",
         [&] { loadMain("anchor \"vendor.firewall\"\nanchor \"com.apple/*\"\n"); },
         "another firewall's rules are evaluated before ULVEX's and cannot be read from here, so "
         "the cut cannot be shown to be complete: anchor \"vendor.firewall\" all"},
        {"sibling anchors unreadable",
         [this] {
             fault({"/sbin/pfctl", "-a", "com.apple", "-s", "Anchors", "--exit", "1"});
         },
         "the anchors that sit beside ULVEX's under Apple's own rules could not be read, so "
         "nothing ahead of the blackout can be ruled out"},
        {"a pass rule in a sibling anchor",
         [this] {
             ASSERT_EQ(
                 mac.pfctl({"-a", "com.apple/200.AirDrop", "-f", "-"}, "pass quick all\n").code, 0);
         },
         "a rule in another anchor under Apple's own rules passes traffic and may be evaluated "
         "before ULVEX's blackout: com.apple/200.AirDrop: pass quick all flags S/SA keep state"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        capture->clear();
        auto reply = hardKill(true);
        EXPECT_EQ(reply.count, 1);
        EXPECT_FALSE(reply.success);
        EXPECT_EQ(reply.message, "Hard Kill was NOT engaged: " + c.reason +
                                     ". Nothing was changed and you are still online.");
        EXPECT_TRUE(
            logged("Error Service: Hard Kill engage REFUSED — the cut would not be complete: " +
                   c.reason));
        EXPECT_EQ(footprint(), nothing);
        EXPECT_EQ(position({"-E"}), pfctlCalls().size()) << "no reference taken";

        ASSERT_EQ(mac.sim("fault", {"--clear"}).code, 0);
        ASSERT_EQ(mac.pfctl({"-f", "/etc/pf.conf"}).code, 0);
        ASSERT_EQ(mac.pfctl({"-a", "com.apple/200.AirDrop", "-F", "rules"}).code, 0);
        ASSERT_EQ(mac.sim("calls", {"--clear"}).code, 0);
    }

    // An uninstall in flight refuses before pf is even asked.
    pf::setUninstallClaimed(true);
    capture->clear();
    auto reply = hardKill(true);
    EXPECT_FALSE(reply.success);
    EXPECT_EQ(reply.message,
              "The ULVEX Helper is being uninstalled — Hard Kill cannot be engaged while that is "
              "under way. Finish or cancel the uninstall, then try again.");
    EXPECT_EQ(lines(),
              std::vector<std::string>{
                  "Default Service: Hard Kill engage REFUSED — an uninstall is in flight"});
    EXPECT_TRUE(pfctlCalls().empty());
    EXPECT_EQ(footprint(), nothing);
}

TEST_F(HardKill, EngageWithLANIsolationSuspendsItAndTheLiftPutsItBack) {
    ASSERT_TRUE(lanIsolation(true).success);
    const std::string isolation = mainRuleset();
    // Its pass rules stand ahead of Apple's anchors: the proof must be run against the
    // ruleset that replaces it, or the engage would be refused.
    auto reply = hardKill(true);
    ASSERT_TRUE(reply.success) << reply.message.value_or("");
    EXPECT_EQ(footprint(), standing(501, onlyReference()));
    EXPECT_FALSE(isolating());
    EXPECT_EQ(pf::readMainRulesetRecord().value()->shape, "isolationSuspended");
    EXPECT_TRUE(
        logged("Default HardKill: LAN isolation suspended for the duration of the blackout — its "
               "pass rules are evaluated before the anchor"));
    // Suspended before the anchor is loaded.
    EXPECT_LT(position({"-f", "-"}), position({"-a", pf::blackoutAnchor, "-f", "-"}));
    EXPECT_FALSE(mac.sim("traffic", {"--to", "192.168.1.1"}).code == 0) << "the gateway too";

    capture->clear();
    reply = hardKill(false);
    EXPECT_TRUE(reply.success) << reply.message.value_or("");
    EXPECT_EQ(footprint(), nothing);
    EXPECT_EQ(mainRuleset(), isolation);
    EXPECT_EQ(pf::readMainRulesetRecord().value()->shape, "isolation");
    EXPECT_TRUE(
        logged("Default Service: Hard Kill DISENGAGED and VERIFIED — anchor emptied, LAN isolation "
               "restored on en0"));
}

TEST_F(HardKill, EngageTwiceHandsTheFirstReferenceBackAndKeepsTheFirstOwner) {
    engaged(501);
    const std::string first = onlyReference();
    ASSERT_EQ(mac.sim("calls", {"--clear"}).code, 0);

    auto reply = hardKill(true, 502);
    EXPECT_TRUE(reply.success) << reply.message.value_or("");
    const std::string second = onlyReference();
    EXPECT_NE(second, first);
    EXPECT_EQ(footprint(), standing(501, second));
    EXPECT_LT(position({"-X", first}), position({"-a", pf::blackoutAnchor, "-f", "-"}));
}

TEST_F(HardKill, AProbeThatGetsOutRollsTheEngageBack) {
    fault({"/sbin/ping6", "--exit", "0"});
    auto reply = hardKill(true);
    const std::string why =
        "traffic still leaves this Mac with the blackout loaded (ICMPv6 to "
        "2606:4700:4700::1111) — this is not a cut";
    EXPECT_EQ(reply.count, 1);
    EXPECT_FALSE(reply.success);
    EXPECT_EQ(reply.message, why);
    EXPECT_TRUE(logged("Error Service: Hard Kill engage failed: " + why));
    EXPECT_EQ(footprint(), nothing);
    EXPECT_TRUE(online());
}

TEST_F(HardKill, AProbeThatGetsOutPutsTheSuspendedIsolationBack) {
    ASSERT_TRUE(lanIsolation(true).success);
    const std::string isolation = mainRuleset();
    fault({"/usr/bin/nc", "--exit", "0"});
    EXPECT_FALSE(hardKill(true).success);
    EXPECT_EQ(footprint(), nothing);
    EXPECT_EQ(mainRuleset(), isolation);
    EXPECT_TRUE(
        logged("Default HardKill: engage failed — the LAN isolation ULVEX had suspended is loaded "
               "again"));
}

// The anchor cannot be emptied again: the isolation stays suspended, its pass rules would let
// the gateway out of a Mac that is still cut off.
TEST_F(HardKill, AProbeThatGetsOutWhileTheBlackoutStaysLoadedKeepsTheIsolationSuspended) {
    ASSERT_TRUE(lanIsolation(true).success);
    fault({"/usr/bin/nc", "--exit", "0"});
    fault({"/sbin/pfctl", "-a", pf::blackoutAnchor, "-F", "rules", "--exit", "1"});
    auto reply = hardKill(true);
    EXPECT_FALSE(reply.success);
    // The reply says what the rollback left, the isolation included.
    EXPECT_NE(reply.message.value_or("").find(
                  "; the LAN isolation it suspended was not put back, as a blackout ruleset is "
                  "still loaded"),
              std::string::npos)
        << reply.message.value_or("");
    EXPECT_FALSE(isolating());
    EXPECT_TRUE(anchorLoaded());
    EXPECT_TRUE(pfReferences().empty()) << "its own reference handed back";
    EXPECT_TRUE(pf::allHeldTokens().value().empty());
    EXPECT_FALSE(pf::hardKillFlagExists().value());
    EXPECT_EQ(pf::readHardKillOwner().value(), 501u) << "a cut stands (pf is on for the isolation)";
    EXPECT_TRUE(logged(
        "Error HardKill: engage failed after ULVEX suspended your LAN isolation, and a blackout "
        "ruleset is STILL loaded — the isolation was deliberately not put back, because its pass "
        "rules are evaluated before the blackout and would let the gateway, DHCP and DNS out of a "
        "machine that is otherwise cut off. Turn Hard Kill off to get the isolation back, or run "
        "hardkill-deactivate.sh as root."));
}

TEST_F(HardKill, AFailedStateFlushFailsTheEngage) {
    fault({"/sbin/pfctl", "-F", "states", "--exit", "1", "--stderr", "busy\n"});
    auto reply = hardKill(true);
    EXPECT_FALSE(reply.success);
    EXPECT_EQ(reply.message, "pfctl -F states failed (1): busy");
    EXPECT_EQ(footprint(), nothing);
    EXPECT_EQ(position({"-s", "state"}), pfctlCalls().size()) << "no proof after the failure";
}

// What the rollback of a failed engage left undone reaches the reply, after the failure itself,
// as well as the log.
TEST_F(HardKill, AFailedEngageRepliesWhatItsRollbackLeftUndone) {
    const std::string token = "434343";
    fault({"/sbin/pfctl", "-E", "--stderr", "pf enabled\nToken : " + token + "\n"});
    fault({"/sbin/pfctl", "-F", "states", "--exit", "1", "--stderr", "busy\n"});
    fault({"/sbin/pfctl", "-a", pf::blackoutAnchor, "-F", "rules", "--exit", "1", "--stderr",
           "stuck\n"});
    fault({"/sbin/pfctl", "-X", token, "--exit", "1", "--stderr", "refused\n"});
    auto reply = hardKill(true);
    EXPECT_FALSE(reply.success);
    EXPECT_EQ(reply.message,
              "pfctl -F states failed (1): busy — rollback incomplete: the blackout anchor could "
              "not be flushed: pfctl -a … -F rules failed (1): stuck; its own pf reference could "
              "not be released — the token stays on disk so a later lift can retry");
    EXPECT_TRUE(
        logged("Error HardKill: engage rolled back, but the blackout anchor could not be "
               "flushed: pfctl -a … -F rules failed (1): stuck"));
    EXPECT_TRUE(
        logged("Error HardKill: engage rolled back, but its own pf reference could not be "
               "released — the token stays on disk so a later lift can retry"));
}

TEST_F(HardKill, AnOwnerThatCannotBeRecordedRefusesTheEngage) {
    // A directory that is not empty where the record goes: it cannot be replaced.
    std::filesystem::create_directories(mac.hostPath(pf::hardKillOwnerFile) + "/kept");
    const std::string why = ulvex::testing::failureOf(pf::recordHardKillOwner(501)).value_or("");
    ASSERT_FALSE(why.empty());
    auto reply = hardKill(true);
    EXPECT_FALSE(reply.success);
    EXPECT_EQ(reply.message,
              "Hard Kill was NOT engaged: the owner of the blackout could not be "
              "recorded (" +
                  why + "). Nothing was changed and you are still online.");
    EXPECT_TRUE(logged("Error HardKill: Hard Kill: could not record the owner: " + why));
    EXPECT_TRUE(logged(
        "Error Service: Hard Kill engage REFUSED — the owner could not be recorded: " + why));
}

TEST_F(HardKill, AReferenceThatCannotBeRecordedNorReleased) {
    // Directories where both token files should be: neither store can be written.
    std::filesystem::create_directories(mac.hostPath(pf::primaryTokenFile));
    std::filesystem::create_directories(mac.hostPath(pf::emergencyTokenFile));
    const std::string token = "424242";
    fault({"/sbin/pfctl", "-E", "--stderr", "pf enabled\nToken : " + token + "\n"});
    fault({"/sbin/pfctl", "-X", token, "--exit", "1", "--stderr", "refused\n"});

    auto reply = hardKill(true);
    EXPECT_FALSE(reply.success);
    ASSERT_TRUE(reply.message);
    EXPECT_TRUE(reply.message->starts_with("could not record the pf reference " + token +
                                           " anywhere on disk: could not write the state "
                                           "directory: "))
        << *reply.message;
    EXPECT_TRUE(reply.message->ends_with(" — and it could not be released either (reference " +
                                         token + ")"))
        << *reply.message;
    EXPECT_TRUE(logged("Error HardKill: ORPHANED pf REFERENCE " + token +
                       ": it could not be recorded and could not be released. pf stays enabled "
                       "by ULVEX until this Mac is restarted, or until root runs: pfctl -X " +
                       token));
    EXPECT_EQ(position({"-a", pf::blackoutAnchor, "-f", "-"}), pfctlCalls().size());
    std::filesystem::remove(mac.hostPath(pf::primaryTokenFile));
    std::filesystem::remove(mac.hostPath(pf::emergencyTokenFile));
    EXPECT_EQ(footprint(), nothing);
}

TEST_F(HardKill, LiftOutcomesThatTouchNothing) {
    // Nothing to lift.
    auto reply = hardKill(false);
    EXPECT_TRUE(reply.success);
    EXPECT_EQ(reply.message, std::nullopt);
    EXPECT_EQ(lines(), std::vector<std::string>{
                           "Default Service: Hard Kill disengage: no marker, no blackout rules and "
                           "no pf reference of ours — pf and DHCP left untouched"});
    EXPECT_EQ(pfctlCalls(),
              (std::vector<std::vector<std::string>>{{"-a", pf::blackoutAnchor, "-sr"}}));
    EXPECT_EQ(callsOf("/usr/sbin/ipconfig"), 0u);

    // Another account's blackout.
    engaged(501);
    const auto before = footprint();
    ASSERT_EQ(mac.sim("calls", {"--clear"}).code, 0);
    reply = hardKill(false, 502);
    EXPECT_TRUE(reply.success);
    EXPECT_EQ(reply.message, std::nullopt);
    EXPECT_EQ(lines(), std::vector<std::string>{
                           "Default Service: Hard Kill lift REFUSED — the standing blackout "
                           "belongs to another user account; pf, the reboot marker and DHCP all "
                           "left untouched"});
    EXPECT_EQ(footprint(), before);
    EXPECT_FALSE(online());
    EXPECT_EQ(callsOf("/usr/sbin/ipconfig"), 0u);
}

TEST_F(HardKill, ALiftWhoseProofFailsNamesTheRescueScript) {
    engaged();
    const std::string token = onlyReference();
    fault({"/sbin/pfctl", "-X", token, "--exit", "1", "--stderr", "refused\n"});
    auto reply = hardKill(false);
    EXPECT_FALSE(reply.success);
    const std::string reason =
        "the blackout is gone and you are online, but ULVEX could not give its pf reference back "
        "— pf stays switched on because of ULVEX until this is retried or the Mac restarts";
    EXPECT_EQ(reply.message, "ULVEX lifted the blackout but could not confirm it is gone — " +
                                 reason + ". " + rescue);
    EXPECT_TRUE(logged("Error Service: Hard Kill lift NOT confirmed: " + reason));
    EXPECT_TRUE(logged(
        "Error HardKill: blackout lifted, but the pf reference was NOT released: pfctl -X did not "
        "accept 1 stored token(s) written since the last boot — ULVEX may still be holding pf "
        "enabled. They are kept so the next lift can try again."));
    EXPECT_EQ(footprint(),
              (HardKillFootprint{false, std::nullopt, false, {token}, {token}, false}));
    EXPECT_EQ(callsOf("/usr/sbin/ipconfig"), 0u) << "no DHCP nudge after an unproven lift";

    // The next lift retries and proves it.
    ASSERT_EQ(mac.sim("fault", {"--clear"}).code, 0);
    reply = hardKill(false);
    EXPECT_TRUE(reply.success) << reply.message.value_or("");
    EXPECT_EQ(footprint(), nothing);
}

TEST_F(HardKill, ABusyPfLockTouchesNothing) {
    auto budget = pf::testing::scopedPFLockBudget(0.2);
    Reply engage, lift;
    {
        testing::PFLockHolder holder;
        engage = hardKill(true);
        lift = hardKill(false);
    }
    for (const auto& reply : {engage, lift}) {
        EXPECT_EQ(reply.count, 1);
        EXPECT_FALSE(reply.success);
        EXPECT_EQ(
            reply.message,
            "pf is busy — another operation has not finished. ULVEX will retry; if this "
            "persists, run /Library/PrivilegedHelperTools/com.ulvex.desktop/hardkill-deactivate.sh "
            "as root.");
    }
    EXPECT_EQ(lines(), std::vector<std::string>(2,
                                                "Error HardKill: pf lock unavailable after "
                                                "0.200000s — another pf operation is wedged"));
    EXPECT_TRUE(mac.calls().empty());
    EXPECT_EQ(footprint(), nothing);
    EXPECT_FALSE(std::filesystem::exists(mac.hostPath(pf::stateDirectory)));
}

// The nudge follows the reply, after the lock is released: a pf request can run meanwhile.
TEST_F(HardKill, TheDHCPNudgeRunsOutsideThePfLock) {
    engaged();
    fault({"/usr/sbin/ipconfig", "getiflist", "--delay-ms", "800"});
    std::promise<Reply> replied;
    std::thread lift([&] {
        HelperService service(501);
        service.setHardKill(false, [&](bool success, std::optional<std::string> message) {
            replied.set_value({1, success, std::move(message)});
        });
    });
    auto reply = replied.get_future().get();
    EXPECT_TRUE(reply.success);
    auto budget = pf::testing::scopedPFLockBudget(0.2);
    auto tookLock = pf::withPFLock([&] { return callsOf("/usr/sbin/ipconfig") == 0; });
    lift.join();
    EXPECT_TRUE(tookLock && *tookLock) << "the lock was free while the kick waited";
    EXPECT_EQ(callsOf("/usr/sbin/ipconfig"), 1u);
}

}  // namespace
}  // namespace ulvex
