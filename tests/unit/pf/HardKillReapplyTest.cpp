// The start-up re-apply after a request the end of its process cut short: what an engage, a lift
// or an uninstall left of a blackout without the reboot marker is taken down, and a load of the
// helper's own main ruleset is finished, at the next start.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "HardKillMac.h"
#include "pf/HardKill.h"
#include "pf/HardKillReapply.h"
#include "pf/MainRulesetRecord.h"
#include "pf/PFCommands.h"
#include "support/LoggedNotes.h"

namespace ulvex {
namespace {

using testing::HardKillFootprint;

class HardKillReapply : public testing::HardKillMac {
  protected:
    // pf and the records as an engage leaves them once its blackout is loaded, before the proof
    // and the marker.
    void engageCutShortAfterTheAnchor() {
        EXPECT_TRUE(pf::recordHardKillOwner(501));
        auto enabled = pf::pfctlEnableWithToken();
        ASSERT_TRUE(enabled.has_value());
        ASSERT_TRUE(pf::persistTokenImmediately(*enabled, testing::LoggedNotes{}));
        if (auto record = pf::readMainRulesetRecord().value()) {
            ASSERT_TRUE(
                pf::loadOwnMainRuleset(pf::PFRuleBuilder::renderIsolationSuspendedRuleset(),
                                       pf::HardKillProof::OwnRulesetShape::isolationSuspended,
                                       record->params, testing::LoggedNotes{}));
        }
        ASSERT_TRUE(pf::pfctlLoadAnchor(pf::PFRuleBuilder::hardKillAnchorRuleset()));
    }
    // The note a load of the helper's own main ruleset keeps on disk until it is recorded.
    void noteLoad(const std::string& shape) {
        std::filesystem::create_directories(mac.hostPath(pf::stateDirectory));
        std::ofstream(mac.hostPath(pf::mainRulesetLoadingFile))
            << nlohmann::json{{"shape", shape}, {"params", pf::encodedJSON(isolation)}}.dump();
    }
    bool noted() const { return std::filesystem::exists(mac.hostPath(pf::mainRulesetLoadingFile)); }

    const pf::LANIsolationParams isolation{
        "en0", "192.168.1.1", "192.168.1.0/24", {"192.168.1.2"}, std::nullopt, {}, {}};

    // ... and as a lift leaves them once the marker and the owner record are gone.
    void liftCutShortAfterTheMarker() {
        engaged();
        ASSERT_TRUE(pf::clearHardKillFlag());
        ASSERT_TRUE(pf::clearHardKillOwner());
    }
};

// However the owner record could be rewritten while a cut stands, only the account that engaged
// it lifts it: not after another account engaged over it, nor after a re-apply at start failed
// and left the Mac dark.
TEST_F(HardKillReapply, AStandingCutIsLiftedOnlyByTheAccountThatEngagedIt) {
    struct Case {
        const char* what;
        std::function<void()> overTheCut;
    };
    const std::vector<Case> cases{
        {"another account engaged over it", [&] { ASSERT_TRUE(hardKill(true, 502).success); }},
        {"a re-apply at start failed with the Mac left dark",
         [&] {
             ASSERT_TRUE(reapplyFailsLeavingTheMacDark());
             ASSERT_EQ(mac.sim("fault", {"--clear"}).code, 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        engaged(501);
        c.overTheCut();
        EXPECT_EQ(pf::readHardKillOwner(), 501u);
        capture->clear();
        auto refused = hardKill(false, 502);
        EXPECT_TRUE(
            logged("Default Service: Hard Kill lift REFUSED — the standing blackout belongs to "
                   "another user account; pf, the reboot marker and DHCP all left untouched"))
            << refused.message.value_or("");
        EXPECT_TRUE(pf::hardKillFlagExists().value());
        EXPECT_TRUE(anchorLoaded());
        EXPECT_FALSE(online());

        auto lifted = hardKill(false, 501);
        EXPECT_TRUE(lifted.success) << lifted.message.value_or("");
        EXPECT_FALSE(pf::hardKillFlagExists().value());
        EXPECT_FALSE(anchorLoaded());
        EXPECT_TRUE(online());
    }
}

// A lift that could not empty the anchor leaves a cut standing with no owner on record; the
// engage over it that is answered "engaged" owns the blackout it was told of.
TEST_F(HardKillReapply, AnEngageOverAnOwnerlessStandingCutOwnsIt) {
    engaged(501);
    // Another program's reference keeps pf enabled after the helper's goes.
    ASSERT_EQ(mac.pfctl({"-E"}).code, 0);
    fault({"/sbin/pfctl", "-a", pf::blackoutAnchor, "-F", "rules", "--exit", "1", "--times", "1"});
    ASSERT_FALSE(hardKill(false, 501).success);
    ASSERT_TRUE(anchorLoaded());
    ASSERT_FALSE(online());
    ASSERT_EQ(pf::readHardKillOwner(), std::nullopt);

    ASSERT_TRUE(hardKill(true, 502).success);
    EXPECT_EQ(pf::readHardKillOwner(), 502u);
    hardKill(false, 503);
    EXPECT_TRUE(pf::hardKillFlagExists().value());
    EXPECT_FALSE(online()) << "another account lifted the blackout";
    EXPECT_TRUE(hardKill(false, 502).success);
    EXPECT_TRUE(online());
}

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
             ASSERT_TRUE(pf::liftViaAnchor(testing::LoggedNotes{}));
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

// Cut short between the load and its record, a ruleset of the helper's would be one nothing shows
// to be its own: LAN isolation could never be disengaged, and its pass rules would refuse every
// engage.
TEST_F(HardKillReapply, ALoadOfTheHelpersOwnMainRulesetCutShortIsFinished) {
    const std::string finished =
        "Default HardKill: a load of ULVEX's own main ruleset (isolation) was cut short — loaded "
        "again and recorded";
    struct Case {
        const char* what;
        std::function<void()> cutShort;
        std::string logged;
    };
    const std::vector<Case> cases{
        {"a LAN isolation engage, before the load", [&] { noteLoad("isolation"); }, finished},
        {"a LAN isolation engage, after the load",
         [&] {
             noteLoad("isolation");
             ASSERT_EQ(mac.pfctl({"-f", "-"}, pf::PFRuleBuilder::renderFullRuleset(isolation)).code,
                       0);
         },
         finished},
        // The suspension is finished, then put back: no blackout stands.
        {"the suspension of an engage, after the load",
         [&] {
             ASSERT_TRUE(lanIsolation(true).success);
             noteLoad("isolationSuspended");
             ASSERT_EQ(
                 mac.pfctl({"-f", "-"}, pf::PFRuleBuilder::renderIsolationSuspendedRuleset()).code,
                 0);
         },
         "Default HardKill: LAN isolation suspended for a blackout that no longer stands is "
         "loaded again on en0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.cutShort();
        capture->clear();

        pf::reapplyHardKillAtBoot();
        EXPECT_FALSE(noted());
        EXPECT_TRUE(isolating());
        EXPECT_EQ(pf::readMainRulesetRecord().value(),
                  (pf::MainRulesetRecord{"isolation", mainRuleset(), isolation}));
        EXPECT_TRUE(pfEnabled());
        EXPECT_TRUE(logged(c.logged)) << c.logged;
        EXPECT_TRUE(lanIsolation(false).success);
        EXPECT_FALSE(isolating()) << "disengaged again";
    }

    // After a reboot pf holds the stock ruleset: the note is dropped, nothing is loaded.
    noteLoad("isolation");
    ASSERT_EQ(mac.sim("reboot").code, 0);
    const std::string stock = mainRuleset();
    pf::reapplyHardKillAtBoot();
    EXPECT_FALSE(noted());
    EXPECT_EQ(mainRuleset(), stock);
    EXPECT_FALSE(pf::readMainRulesetRecord().value());
}

// A disengage cut short between its stock load and the removal of the record leaves a record of
// a ruleset no longer loaded; the next start removes it, and a new isolation is recorded anew.
TEST_F(HardKillReapply, ARecordOfARulesetNoLongerLoadedIsRemovedAtStart) {
    ASSERT_TRUE(lanIsolation(true).success);
    ASSERT_EQ(mac.pfctl({"-f", "/etc/pf.conf"}).code, 0);
    capture->clear();
    pf::reapplyHardKillAtBoot();
    EXPECT_FALSE(pf::readMainRulesetRecord().value().has_value());
    EXPECT_TRUE(
        logged("Default HardKill: the main ruleset record no longer matches the loaded "
               "ruleset — something changed it since ULVEX recorded it; record removed"));

    // The record of what is loaded stays.
    ASSERT_TRUE(lanIsolation(true).success);
    const auto record = pf::readMainRulesetRecord().value();
    pf::reapplyHardKillAtBoot();
    EXPECT_EQ(pf::readMainRulesetRecord().value(), record);
    EXPECT_TRUE(isolating());
}

}  // namespace
}  // namespace ulvex
