#include <gtest/gtest.h>

#include "PFSimulatedMac.h"
#include "pf/HardKillRecords.h"
#include "pf/PFCommands.h"
#include "pf/PFRuleBuilder.h"
#include "pf/StatePaths.h"

// The owner record after a failed engage stays only while a cut is demonstrably standing.
namespace ulvex {
namespace {

using WithdrawOwner = testing::PFSimulatedMac;

const std::string keepingLine =
    "Hard Kill engage did not complete, but a cut is standing — KEEPING the owner record";

TEST_F(WithdrawOwner, KeptOnlyWithTheCatchAllLoadedAndPfEnabled) {
    struct Case {
        const char* what;
        bool loadBlackout;
        bool enable;
        std::vector<std::string> fault;  // after "/sbin/pfctl", none when empty
        bool kept;
    };
    const std::vector<Case> cases = {
        {"cut standing", true, true, {}, true},
        {"blackout loaded, pf disabled", true, false, {}, false},
        {"pf enabled, nothing loaded", false, true, {}, false},
        {"blackout state unknown",
         true,
         true,
         {"-a", pf::blackoutAnchor, "-sr", "--exit", "1"},
         false},
        {"status unreadable", true, true, {"-s", "info", "--stdout", "Status: Unknown\n"}, false},
        {"pfctl -s info fails", true, true, {"-s", "info", "--exit", "1"}, false},
    };
    for (const auto& c : cases) {
        testing::SimulatedMac fresh;
        ASSERT_TRUE(fresh.ready());
        fresh.useAsSystemRoot();
        capture->clear();
        ASSERT_TRUE(pf::writeHardKillFlag());
        EXPECT_TRUE(pf::recordHardKillOwner(501));
        if (c.loadBlackout) {
            ASSERT_TRUE(pf::pfctlLoadAnchor(pf::PFRuleBuilder::hardKillAnchorRuleset()));
        }
        if (c.enable) {
            ASSERT_TRUE(pf::pfctlEnable());
        }
        if (!c.fault.empty()) {
            std::vector<std::string> args = {"/sbin/pfctl"};
            args.insert(args.end(), c.fault.begin(), c.fault.end());
            ASSERT_EQ(fresh.sim("fault", args).code, 0);
        }
        pf::writeNotes(pf::withdrawHardKillOwnerUnlessCutStands());
        EXPECT_EQ(pf::readHardKillOwner().value().has_value(), c.kept) << c.what;
        EXPECT_EQ(capture->contains(keepingLine), c.kept) << c.what;
    }
}

TEST_F(WithdrawOwner, RemovedWhenPfctlStatusTimesOut) {
    ASSERT_TRUE(pf::writeHardKillFlag());
    EXPECT_TRUE(pf::recordHardKillOwner(501));
    ASSERT_TRUE(pf::pfctlLoadAnchor(pf::PFRuleBuilder::hardKillAnchorRuleset()));
    ASSERT_TRUE(pf::pfctlEnable());
    fault({"/sbin/pfctl", "-s", "info", "--hang"});
    pf::writeNotes(pf::withdrawHardKillOwnerUnlessCutStands());
    EXPECT_FALSE(pf::readHardKillOwner().value().has_value());
    EXPECT_TRUE(capture->contains("child timed out after 10.000000s and was killed: /sbin/pfctl"));
}

}  // namespace
}  // namespace ulvex
