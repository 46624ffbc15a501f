#include "pf/RulesetAnalysis.h"

#include <gtest/gtest.h>

#include "PFSimulatedMac.h"
#include "pf/HardKillProof.h"
#include "pf/ListingText.h"
#include "pf/PFCommands.h"
#include "pf/PFRuleBuilder.h"
#include "pf/StatePaths.h"
#include "pf/TokenStore.h"

// The live readings against a simulated pf, and whether traffic agrees with them.
namespace ulvex {
namespace {

using pf::HardKillState::Rules;
using Strings = std::vector<std::string>;

class RulesetAnalysis : public testing::PFSimulatedMac {
  protected:
    // The blackout as an engage leaves it: anchor loaded, pf held on by a reference.
    void engageBlackout() {
        ASSERT_TRUE(pf::pfctlLoadAnchor(pf::PFRuleBuilder::hardKillAnchorRuleset()));
        ASSERT_TRUE(pf::pfctlEnableWithToken().has_value());
        ASSERT_TRUE(pf::pfctlFlushStates());
    }
    // The static proof as the engage computes it from the live pf.
    std::optional<std::string> liveBypassReason() {
        auto main = mac.pfctl({"-sr"});
        return pf::HardKillProof::bypassReason(main.code == 0, main.out, pf::siblingAnchorPasses());
    }
    bool trafficGetsOut() {
        auto result = mac.sim("traffic", {"--to", "192.0.2.10", "--proto", "tcp", "--port", "443"});
        return result.code == 0;
    }
    void loadAnchor(const std::string& anchor, const std::string& rules) {
        auto result = mac.pfctl({"-a", anchor, "-f", "-"}, rules);
        ASSERT_EQ(result.code, 0) << result.err;
    }
};

TEST_F(RulesetAnalysis, BlackoutRuleState) {
    // pf has no such anchor yet: pfctl says "DIOCGETRULES: Invalid argument", and whether it
    // then exits 0 or 1 is not known for a real Mac. Either way the blackout is absent.
    auto listing = mac.pfctl({"-a", pf::blackoutAnchor, "-sr"});
    EXPECT_EQ(listing.err, "pfctl: DIOCGETRULES: Invalid argument\n");
    EXPECT_EQ(pf::blackoutRuleState(), Rules::absent);
    fault({"/sbin/pfctl", "-a", pf::blackoutAnchor, "-sr", "--exit", "1", "--stderr",
           "pfctl: DIOCGETRULES: Invalid argument\n", "--times", "1"});
    EXPECT_EQ(pf::blackoutRuleState(), Rules::absent);
    EXPECT_TRUE(capture->messages().empty());
    ASSERT_TRUE(pf::pfctlLoadAnchor(pf::PFRuleBuilder::hardKillAnchorRuleset()));
    EXPECT_EQ(pf::blackoutRuleState(), Rules::loaded);
    EXPECT_TRUE(capture->messages().empty());

    fault({"/sbin/pfctl", "-a", pf::blackoutAnchor, "-sr", "--exit", "1"});
    EXPECT_EQ(pf::blackoutRuleState(), Rules::unknown);
    EXPECT_TRUE(capture->contains(
        "pfctl -a … -sr did not answer (1) — treating the blackout state as UNKNOWN"));
}

TEST_F(RulesetAnalysis, StockMacWithTheBlackoutHasNothingAheadAndNothingGetsOut) {
    EXPECT_TRUE(trafficGetsOut());  // pf disabled
    engageBlackout();
    EXPECT_EQ(pf::siblingAnchorPasses(), std::optional<Strings>(Strings{}));
    EXPECT_EQ(liveBypassReason(), std::nullopt);
    EXPECT_FALSE(trafficGetsOut());
}

TEST_F(RulesetAnalysis, AQuickPassInASiblingAnchorIsFoundAndReallyLetsTrafficOut) {
    const std::string sibling = "com.apple/500.OtherVPN";
    loadAnchor(sibling, "block drop all\npass out quick proto tcp all\n");
    engageBlackout();
    // pf lists the rule with its implied options; that listed form is what is reported.
    std::string listed;
    const auto siblingRules = mac.pfctl({"-a", sibling, "-sr"});
    for (auto line : pf::listingLines(siblingRules.out)) {
        if (line.starts_with("pass")) listed = std::string(line);
    }
    ASSERT_TRUE(listed.starts_with("pass out quick proto tcp")) << listed;
    EXPECT_EQ(pf::siblingAnchorPasses(), std::optional<Strings>(Strings{sibling + ": " + listed}));
    EXPECT_EQ(
        liveBypassReason(),
        "a rule in another anchor under Apple's own rules passes traffic and may be evaluated "
        "before ULVEX's blackout: " +
            sibling + ": " + listed);
    EXPECT_TRUE(trafficGetsOut());

    // One unreadable sibling makes the whole answer unreadable.
    fault({"/sbin/pfctl", "-a", sibling, "-sr", "--exit", "1"});
    EXPECT_EQ(pf::siblingAnchorPasses(), std::nullopt);
    fault({"/sbin/pfctl", "-a", "com.apple", "-s", "Anchors", "--exit", "1"});
    EXPECT_EQ(pf::siblingAnchorPasses(), std::nullopt);
}

TEST_F(RulesetAnalysis, AForeignAnchorCalledFirstCannotBeShownSafeAndItsPassWins) {
    const std::string main =
        "anchor \"other.firewall\" all\n"
        "anchor \"com.apple/*\" all\n"
        "load anchor \"com.apple\" from \"/etc/pf.anchors/com.apple\"\n";
    ASSERT_EQ(mac.pfctl({"-f", "-"}, main).code, 0);
    loadAnchor("other.firewall", "pass out quick all\n");
    engageBlackout();
    auto reason = liveBypassReason();
    ASSERT_TRUE(reason.has_value());
    EXPECT_TRUE(
        reason->starts_with("another firewall's rules are evaluated before ULVEX's and "
                            "cannot be read from here, so the cut cannot be shown to be "
                            "complete: anchor \"other.firewall\""))
        << *reason;
    EXPECT_TRUE(trafficGetsOut());
}

TEST_F(RulesetAnalysis, CatchAllEvaluationsFollowTraffic) {
    EXPECT_EQ(pf::catchAllWasEvaluated(), std::nullopt);  // nothing loaded
    engageBlackout();
    EXPECT_EQ(pf::catchAllWasEvaluated(), std::optional<bool>(false));
    EXPECT_FALSE(trafficGetsOut());
    EXPECT_EQ(pf::catchAllWasEvaluated(), std::optional<bool>(true));
    fault({"/sbin/pfctl", "-v", "-a", pf::blackoutAnchor, "-sr", "--exit", "1"});
    EXPECT_EQ(pf::catchAllWasEvaluated(), std::nullopt);
}

}  // namespace
}  // namespace ulvex
