#include "pf/BlackoutVerification.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "PFSimulatedMac.h"
#include "pf/HardKillRecords.h"
#include "pf/PFCommands.h"
#include "pf/PFRuleBuilder.h"
#include "pf/StatePaths.h"
#include "pf/TokenStore.h"
#include "support/FailureOf.h"

// The dynamic proofs against a simulated pf, whose probes answer from the pf model.
namespace ulvex {
namespace {

using Clock = std::chrono::steady_clock;
using Strings = std::vector<std::string>;

const std::string icmp = "ICMP to 1.1.1.1";
const std::string icmp6 = "ICMPv6 to 2606:4700:4700::1111";
const std::string tcp = "TCP to 1.1.1.1:443";

class BlackoutVerification : public testing::PFSimulatedMac {
  protected:
    void loadBlackout() {
        ASSERT_TRUE(pf::pfctlLoadAnchor(pf::PFRuleBuilder::hardKillAnchorRuleset()));
    }
    void enforce() { ASSERT_TRUE(pf::pfctlEnableWithToken().has_value()); }
    // The probe tools run so far.
    Strings probeRuns() const {
        Strings tools;
        for (const auto& call : mac.calls()) {
            std::string tool = call["tool"];
            if (tool != "/sbin/pfctl") tools.push_back(tool);
        }
        return tools;
    }
    static double secondsSince(Clock::time_point start) {
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
};

TEST_F(BlackoutVerification, TheProbeTable) {
    const auto& probes = pf::externalProbes();
    ASSERT_EQ(probes.size(), 3u);
    EXPECT_EQ(probes[0].label, icmp);
    EXPECT_EQ(probes[0].path, "/sbin/ping");
    EXPECT_EQ(probes[0].args, (Strings{"-c", "1", "-t", "1", "1.1.1.1"}));
    EXPECT_EQ(probes[0].budget, 4);
    EXPECT_EQ(probes[1].label, icmp6);
    EXPECT_EQ(probes[1].path, "/sbin/ping6");
    EXPECT_EQ(probes[1].args, (Strings{"-c", "1", "-i", "1", "2606:4700:4700::1111"}));
    EXPECT_EQ(probes[1].budget, 4);
    EXPECT_EQ(probes[2].label, tcp);
    EXPECT_EQ(probes[2].path, "/usr/bin/nc");
    EXPECT_EQ(probes[2].args, (Strings{"-z", "-G", "2", "-w", "2", "1.1.1.1", "443"}));
    EXPECT_EQ(probes[2].budget, 5);
    EXPECT_EQ(&pf::externalProbes(), &probes) << "built once";
}

TEST_F(BlackoutVerification, EngageProofRefusesWhatIsNotACut) {
    const std::string notLoaded =
        "the blackout rules are not loaded in com.apple/999.com.ulvex.desktop";
    const std::string notEnforcing = "pf is not enforcing — loaded rules block nothing";
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::optional<std::string> reason;
        bool probesRun;
    };
    const std::vector<Case> cases{
        {"nothing loaded", [this] { enforce(); }, notLoaded, false},
        {"pf does not answer for the anchor",
         [this] {
             loadBlackout();
             enforce();
             fault({"/sbin/pfctl", "-a", pf::blackoutAnchor, "-sr", "--exit", "1"});
         },
         notLoaded, false},
        {"loaded but pf disabled", [this] { loadBlackout(); }, notEnforcing, false},
        {"pf status unreadable",
         [this] {
             loadBlackout();
             enforce();
             fault({"/sbin/pfctl", "-s", "info", "--exit", "1"});
         },
         notEnforcing, false},
        {"a network that drops ICMP but lets TCP 443 out",
         [this] {
             ASSERT_EQ(mac.pfctl({"-f", "-"},
                                 "pass out quick proto tcp from any to any port 443\n"
                                 "anchor \"com.apple/*\"\n")
                           .code,
                       0);
             loadBlackout();
             enforce();
         },
         "traffic still leaves this Mac with the blackout loaded (TCP to 1.1.1.1:443) — this is "
         "not a cut",
         true},
        {"a blackout that is complete",
         [this] {
             loadBlackout();
             enforce();
         },
         std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fault({"--clear"});
        ASSERT_TRUE(pf::pfctlLoad(std::nullopt));
        ASSERT_TRUE(pf::pfctlFlushAnchor());
        mac.pfctl({"-d"});  // every reference gone
        c.arrange();
        const auto before = probeRuns().size();
        EXPECT_EQ(ulvex::testing::failureOf(pf::engageIsProven()), c.reason);
        EXPECT_EQ(probeRuns().size() - before, c.probesRun ? 3u : 0u);
    }
}

TEST_F(BlackoutVerification, LabelsComeInTableOrderWhateverOrderTheProbesEnd) {
    // pf is off: all three get out; the first listed ends last.
    for (const auto& delays : std::vector<Strings>{{"300", "150", "0"}, {"0", "300", "150"}}) {
        fault({"--clear"});
        fault({"/sbin/ping", "--delay-ms", delays[0]});
        fault({"/sbin/ping6", "--delay-ms", delays[1]});
        fault({"/usr/bin/nc", "--delay-ms", delays[2]});
        EXPECT_EQ(pf::externalProbesThatGotThrough(), (Strings{icmp, icmp6, tcp}));
    }
    // Only the blocked one is left out.
    fault({"--clear"});
    fault({"/sbin/ping6", "--exit", "2", "--delay-ms", "100"});
    EXPECT_EQ(pf::externalProbesThatGotThrough(), (Strings{icmp, tcp}));
}

// Budgets of one and two seconds stand in for the table's (with room for a loaded machine).
TEST_F(BlackoutVerification, HangingProbesAreKilledAtTheirOwnBudgetsAndCountAsBlocked) {
    const std::vector<pf::ExternalProbe> probes{
        {"a", "/sbin/ping", {"-c", "1", "1.1.1.1"}, 1.0},
        {"b", "/sbin/ping6", {"-c", "1", "2606:4700:4700::1111"}, 1.0},
        {"c", "/usr/bin/nc", {"-z", "1.1.1.1", "443"}, 2.0},
    };
    for (const char* tool : {"/sbin/ping", "/sbin/ping6", "/usr/bin/nc"})
        fault({tool, "--hang"});
    auto start = Clock::now();
    EXPECT_EQ(pf::probesThatGotThrough(probes), Strings{});
    double took = secondsSince(start);
    EXPECT_GE(took, 2.0);
    EXPECT_LT(took, 3.5) << "at once, not one after the other";
    for (const char* line : {"child timed out after 1.000000s and was killed: /sbin/ping",
                             "child timed out after 1.000000s and was killed: /sbin/ping6",
                             "child timed out after 2.000000s and was killed: /usr/bin/nc"})
        EXPECT_TRUE(capture->contains(line)) << line;

    // One hangs, the others get out while it waits.
    fault({"--clear"});
    fault({"/sbin/ping6", "--hang"});
    start = Clock::now();
    EXPECT_EQ(pf::probesThatGotThrough(probes), (Strings{"a", "c"}));
    EXPECT_LT(secondsSince(start), 2.0);
}

// The real budgets: three hanging probes cost the longest budget (5 s), not the sum (13 s).
TEST_F(BlackoutVerification, TheProofCompletesInAboutTheLongestBudget) {
    loadBlackout();
    enforce();
    for (const char* tool : {"/sbin/ping", "/sbin/ping6", "/usr/bin/nc"})
        fault({tool, "--hang"});
    auto start = Clock::now();
    EXPECT_TRUE(pf::engageIsProven()) << "a probe that hangs is blocked";
    double took = secondsSince(start);
    EXPECT_GE(took, 5.0);
    EXPECT_LT(took, 7.0);
}

TEST_F(BlackoutVerification, DisengageProofRows) {
    const std::string tokenKept =
        "the blackout is gone and you are online, but ULVEX could not give its pf reference back "
        "— pf stays switched on because of ULVEX until this is retried or the Mac restarts";
    const std::string stillLoaded = "the blackout ruleset is still loaded after the lift";
    const std::string noAnswer = "pf did not answer, so the blackout cannot be confirmed gone";
    const std::string marker =
        "the reboot marker is still on disk, so a restart would re-apply the blackout";
    struct Case {
        bool flag;
        std::string rules;  // "absent", "loaded", "unknown"
        bool token;
        std::optional<std::string> reason;
    };
    const std::vector<Case> cases{
        {false, "absent", false, std::nullopt}, {false, "absent", true, tokenKept},
        {false, "loaded", false, stillLoaded},  {true, "loaded", true, stillLoaded},
        {false, "unknown", false, noAnswer},    {true, "unknown", false, noAnswer},
        {true, "absent", false, marker},        {true, "absent", true, marker},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.flag ? "marker " : "") + c.rules + (c.token ? " token" : ""));
        fault({"--clear"});
        ASSERT_TRUE(c.flag ? pf::writeHardKillFlag() : pf::clearHardKillFlag());
        ASSERT_TRUE(
            pf::writeTokens(c.token ? Strings{"42"} : Strings{}, pf::TokenStore::emergency));
        if (c.rules == "loaded") {
            loadBlackout();
        } else {
            ASSERT_TRUE(pf::pfctlFlushAnchor());
        }
        if (c.rules == "unknown")
            fault({"/sbin/pfctl", "-a", pf::blackoutAnchor, "-sr", "--exit", "1"});
        EXPECT_EQ(ulvex::testing::failureOf(pf::disengageIsProven()), c.reason);
    }
}

TEST(BlackoutVerificationText, LiftUnprovenMessageNamesTheRescueScript) {
    EXPECT_EQ(pf::liftUnprovenMessage("the blackout ruleset is still loaded after the lift"),
              "ULVEX lifted the blackout but could not confirm it is gone — the blackout ruleset "
              "is still loaded after the lift. Treat this Mac as possibly still cut off. To be "
              "sure, run: sudo /Library/PrivilegedHelperTools/com.ulvex.desktop/"
              "hardkill-deactivate.sh");
}

TEST_F(BlackoutVerification, StateCount) {
    EXPECT_EQ(pf::pfStateCount(), 0);
    ASSERT_EQ(mac.pfctl({"-f", "-"}, "pass out all\n").code, 0);
    enforce();
    for (const char* port : {"443", "80"})
        ASSERT_EQ(mac.sim("traffic", {"--port", port}).code, 0);
    EXPECT_EQ(pf::pfStateCount(), 2);

    for (const auto& [output, count] : std::vector<std::pair<std::string, std::int64_t>>{
             {"", 0},
             {" \n\n", 0},
             {"a\nb\nc\n", 3},
             {"\n\na\n\n  \nb", 3},  // a line of blanks inside still counts
         }) {
        fault({"--clear"});
        fault({"/sbin/pfctl", "-s", "state", "--stdout", output});
        EXPECT_EQ(pf::pfStateCount(), count) << output;
    }
    fault({"--clear"});
    fault({"/sbin/pfctl", "-s", "state", "--exit", "1"});
    EXPECT_EQ(pf::pfStateCount(), std::nullopt);
}

}  // namespace
}  // namespace ulvex
