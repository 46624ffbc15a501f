// The start-up re-apply after a request the end of its process cut short: what an engage, a lift
// or an uninstall left of a blackout without the reboot marker is taken down at the next start.
#include <gtest/gtest.h>

#include <functional>

#include "HardKillMac.h"
#include "pf/HardKill.h"
#include "pf/HardKillReapply.h"
#include "pf/MainRulesetRecord.h"
#include "pf/PFCommands.h"

namespace ulvex {
namespace {

using testing::HardKillFootprint;

class HardKillReapply : public testing::HardKillMac {
  protected:
    // pf and the records as an engage leaves them once its blackout is loaded, before the proof
    // and the marker.
    void engageCutShortAfterTheAnchor() {
        pf::recordHardKillOwner(501);
        auto enabled = pf::pfctlEnableWithToken();
        ASSERT_TRUE(enabled.token.has_value());
        ASSERT_EQ(pf::persistTokenImmediately(*enabled.token), std::nullopt);
        if (auto record = pf::readMainRulesetRecord()) {
            ASSERT_EQ(pf::loadOwnMainRuleset(PFRuleBuilder::renderIsolationSuspendedRuleset(),
                                             HardKillProof::OwnRulesetShape::isolationSuspended,
                                             record->params),
                      std::nullopt);
        }
        ASSERT_EQ(pf::pfctlLoadAnchor(PFRuleBuilder::hardKillAnchorRuleset()), std::nullopt);
    }
    // ... and as a lift leaves them once the marker and the owner record are gone.
    void liftCutShortAfterTheMarker() {
        engaged();
        ASSERT_EQ(pf::clearHardKillFlag(), std::nullopt);
        pf::clearHardKillOwner();
    }
};

TEST_F(HardKillReapply, WhatARequestCutShortLeftWithoutTheMarkerIsTakenDown) {
    const std::string anchorEmptied =
        "Default HardKill: blackout rules were loaded without the reboot marker — a run that "
        "never finished left them — anchor emptied";
    const std::string isolationBack =
        "Default HardKill: LAN isolation suspended for a blackout that no longer stands is loaded "
        "again on en0";
    struct Case {
        const char* what;
        bool isolated;
        std::function<void()> cutShort;
        std::vector<std::string> logged;
    };
    const std::vector<Case> cases{
        {"an engage after its blackout was loaded",
         false,
         [&] { engageCutShortAfterTheAnchor(); },
         {anchorEmptied}},
        {"an engage that had suspended LAN isolation",
         true,
         [&] { engageCutShortAfterTheAnchor(); },
         {anchorEmptied, isolationBack}},
        {"a lift before it emptied the anchor",
         true,
         [&] { liftCutShortAfterTheMarker(); },
         {anchorEmptied, isolationBack}},
        {"a lift after it handed the reference back",
         true,
         [&] {
             liftCutShortAfterTheMarker();
             ASSERT_EQ(pf::liftViaAnchor(), std::nullopt);
         },
         {isolationBack}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.isolated) {
            ASSERT_TRUE(lanIsolation(true).success);
        }
        c.cutShort();
        pf::resetHardKillProcessState();  // a fresh process
        capture->clear();

        pf::reapplyHardKillAtBoot();
        EXPECT_EQ(footprint(), HardKillFootprint{});
        EXPECT_TRUE(online());
        EXPECT_EQ(isolating(), c.isolated);
        for (const auto& line : c.logged) {
            EXPECT_TRUE(logged(line)) << line;
        }

        ASSERT_TRUE(lanIsolation(false).success);
        mac.pfctl({"-d"});  // off again, whoever switched it on
    }
}

}  // namespace
}  // namespace ulvex
