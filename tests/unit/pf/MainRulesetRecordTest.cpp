#include "pf/MainRulesetRecord.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "PFSimulatedMac.h"
#include "pf/PFCommands.h"
#include "pf/PFRuleBuilder.h"
#include "pf/StatePaths.h"
#include "platform/fs.h"
#include "platform/fs_faults.h"
#include "support/FailureOf.h"
#include "support/LoggedNotes.h"

// The record of the helper's own main ruleset against a simulated pf: what is written, what
// counts as a record, and the decisions taken from it.
namespace ulvex {
namespace {

using pf::HardKillProof::MainRulesetPlan;
using pf::HardKillProof::OwnRulesetShape;

const pf::LANIsolationParams isolation{
    "en0", "192.168.1.1", "192.168.1.0/24", {"192.168.1.2"}, "fe80::1%en0", {}, {}};

class MainRulesetRecord : public testing::PFSimulatedMac {
  protected:
    std::string full() const { return pf::PFRuleBuilder::renderFullRuleset(isolation); }
    std::string suspended() const { return pf::PFRuleBuilder::renderIsolationSuspendedRuleset(); }
    std::string live() const { return mac.pfctl({"-sr"}).out; }
    void put(const std::string& contents) {
        std::filesystem::create_directories(mac.hostPath(pf::stateDirectory));
        std::ofstream(mac.hostPath(pf::mainRulesetRecordFile), std::ios::binary) << contents;
    }
    void loadForeign() {
        ASSERT_EQ(mac.pfctl({"-f", "-"}, "pass quick all\nanchor \"com.apple/*\"\n").code, 0);
    }
};

TEST_F(MainRulesetRecord, LoadRecordsShapeListingAndParams) {
    ASSERT_TRUE(pf::loadOwnMainRuleset(full(), OwnRulesetShape::isolation, isolation,
                                       testing::LoggedNotes{}));
    auto record = pf::readMainRulesetRecord().value();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(*record, (pf::MainRulesetRecord{"isolation", live(), isolation}));
    auto status = platform::fs::lstat(pf::mainRulesetRecordFile);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->permissions, 0600u);
    EXPECT_EQ(platform::fs::lstat(pf::stateDirectory)->permissions, 0755u);
    // One JSON object with the three members, the parameters in their own object form.
    auto json = nlohmann::json::parse(*platform::fs::readFile(pf::mainRulesetRecordFile));
    EXPECT_EQ(json, (nlohmann::json{{"shape", "isolation"},
                                    {"dump", live()},
                                    {"params", pf::encodedJSON(isolation)}}));

    // A second load replaces the record whole.
    ASSERT_TRUE(pf::loadOwnMainRuleset(suspended(), OwnRulesetShape::isolationSuspended, isolation,
                                       testing::LoggedNotes{}));
    EXPECT_EQ(pf::readMainRulesetRecord().value(),
              (pf::MainRulesetRecord{"isolationSuspended", live(), isolation}));
    EXPECT_TRUE(capture->messages().empty());
    EXPECT_FALSE(platform::fs::exists(pf::mainRulesetLoadingFile)) << "no load under way";
    pf::writeNotes(pf::clearMainRulesetRecord());
    pf::writeNotes(pf::clearMainRulesetRecord());  // nothing left: still fine
    EXPECT_FALSE(pf::readMainRulesetRecord().value().has_value());
}

TEST_F(MainRulesetRecord, WhatCountsAsNoRecord) {
    const std::string params = pf::encodedJSON(isolation).dump();
    for (const auto& [what, contents] : std::vector<std::pair<std::string, std::string>>{
             {"not JSON", "isolation"},
             {"an array", "[]"},
             {"no shape", R"({"dump":"x","params":)" + params + "}"},
             {"no dump", R"({"shape":"isolation","params":)" + params + "}"},
             {"no params", R"({"shape":"isolation","dump":"x"})"},
             {"shape not a text", R"({"shape":1,"dump":"x","params":)" + params + "}"},
             {"params missing a member", R"({"shape":"isolation","dump":"x","params":{}})"},
             {"truncated", R"({"shape":"isolation","dump":"x","params":)"},
         }) {
        put(contents);
        EXPECT_FALSE(pf::readMainRulesetRecord().value().has_value()) << what;
    }
    // An unknown shape is still a record (that no comparison accepts).
    put(R"({"shape":"other","dump":"x","params":)" + params + "}");
    EXPECT_EQ(pf::readMainRulesetRecord().value(),
              (pf::MainRulesetRecord{"other", "x", isolation}));
}

TEST_F(MainRulesetRecord, LoadFailuresAndUnrecordableLoads) {
    ASSERT_TRUE(pf::loadOwnMainRuleset(full(), OwnRulesetShape::isolation, isolation,
                                       testing::LoggedNotes{}));
    const auto before = pf::readMainRulesetRecord().value();

    // pf refuses the ruleset: the error, and the record stays as it was.
    fault({"/sbin/pfctl", "-f", "-", "--exit", "1", "--stderr", "syntax error\n", "--times", "1"});
    EXPECT_EQ(
        ulvex::testing::failureOf(pf::loadOwnMainRuleset(
            suspended(), OwnRulesetShape::isolationSuspended, isolation, testing::LoggedNotes{})),
        "pfctl -f failed (1): syntax error");
    EXPECT_EQ(pf::readMainRulesetRecord().value(), before);
    EXPECT_FALSE(platform::fs::exists(pf::mainRulesetLoadingFile)) << "nothing left to finish";

    // Loaded, but the listing cannot be read: no record, so nothing is claimed as ours.
    fault({"/sbin/pfctl", "-sr", "--exit", "1", "--times", "1"});
    EXPECT_TRUE(pf::loadOwnMainRuleset(suspended(), OwnRulesetShape::isolationSuspended, isolation,
                                       testing::LoggedNotes{}));
    EXPECT_FALSE(pf::readMainRulesetRecord().value().has_value());
    EXPECT_TRUE(capture->contains(
        "loaded ULVEX's own main ruleset but pfctl -sr did not answer (1) — dropping the "
        "ownership record, so a later blackout will not write over the main ruleset"));
    EXPECT_EQ(mac.pfctl({"-sr"}).out.find("pass quick on en0"), std::string::npos)
        << "the suspended ruleset is loaded";

    // Loaded, but a record cannot be encoded (a zone that is not UTF-8).
    auto odd = isolation;
    odd.gatewayV6 = "fe80::1%\xff";
    put("{}");
    EXPECT_TRUE(
        pf::loadOwnMainRuleset(full(), OwnRulesetShape::isolation, odd, testing::LoggedNotes{}));
    EXPECT_FALSE(platform::fs::exists(pf::mainRulesetRecordFile));

    // Loaded, but the record cannot be written: the load is taken back (no record of ours
    // before it, so to the stock ruleset), and the failure names the file and errno.
    capture->clear();
    namespace faults = platform::fs::faults;
    faults::testing::set(faults::Fault{faults::Call::rename, pf::mainRulesetRecordFile, 1,
                                       faults::Fault::Action::fail, ENOSPC});
    auto taken = pf::loadOwnMainRuleset(full(), OwnRulesetShape::isolation, isolation,
                                        testing::LoggedNotes{});
    faults::testing::set(std::nullopt);
    EXPECT_EQ(ulvex::testing::failureOf(taken),
              "could not record which main ruleset ULVEX loaded, so it was taken back: " +
                  pf::mainRulesetRecordFile +
                  " could not be written: No space left on device (ENOSPC)");
    EXPECT_EQ(live().find("pass quick on en0"), std::string::npos) << "stock again";
    EXPECT_FALSE(platform::fs::exists(pf::mainRulesetRecordFile));

    // With a record of ours before it, that record stays and its ruleset is loaded again.
    ASSERT_TRUE(pf::loadOwnMainRuleset(full(), OwnRulesetShape::isolation, isolation,
                                       testing::LoggedNotes{}));
    const auto recorded = pf::readMainRulesetRecord().value();
    faults::testing::set(faults::Fault{faults::Call::sync, pf::mainRulesetRecordFile, 1,
                                       faults::Fault::Action::fail, EIO});
    taken = pf::loadOwnMainRuleset(suspended(), OwnRulesetShape::isolationSuspended, isolation,
                                   testing::LoggedNotes{});
    faults::testing::set(std::nullopt);
    EXPECT_FALSE(taken);
    EXPECT_EQ(pf::readMainRulesetRecord().value(), recorded);
    EXPECT_NE(live().find("pass quick on en0"), std::string::npos) << "the isolation again";
    EXPECT_EQ(pf::mainRulesetPlan(true, live()).value(), MainRulesetPlan::suspendIsolation());
}

TEST_F(MainRulesetRecord, LoadEnableAndFlush) {
    ASSERT_EQ(mac.pfctl({"-f", "-"}, "pass out all\n").code, 0);
    ASSERT_EQ(mac.pfctl({"-E"}).code, 0);
    ASSERT_EQ(mac.sim("traffic", {"--to", "192.0.2.9"}).code, 0);
    ASSERT_FALSE(mac.state("pf")["states"].empty());
    ASSERT_TRUE(pf::pfctlLoadEnableAndFlush(full(), isolation, testing::LoggedNotes{}));
    EXPECT_TRUE(pfEnabled());
    EXPECT_TRUE(mac.state("pf")["plainEnable"].get<bool>()) << "a plain enable, not a reference";
    EXPECT_TRUE(mac.state("pf")["states"].empty());
    EXPECT_EQ(pf::readMainRulesetRecord().value()->shape, "isolation");
    auto calls = pfctlCalls();
    const std::vector<std::vector<std::string>> tail(calls.end() - 4, calls.end());
    EXPECT_EQ(tail, (std::vector<std::vector<std::string>>{
                        {"-f", "-"}, {"-sr"}, {"-e"}, {"-F", "states"}}));

    // A failed flush is only logged.
    fault({"/sbin/pfctl", "-F", "states", "--exit", "1", "--stderr", "busy\n", "--times", "1"});
    EXPECT_TRUE(pf::pfctlLoadEnableAndFlush(full(), isolation, testing::LoggedNotes{}));
    EXPECT_TRUE(
        capture->contains("state flush failed, continuing (isolation blocks new flows "
                          "anyway): pfctl -F states failed (1): busy"));

    // A failed enable is the error; the isolation stays loaded and recorded.
    pf::writeNotes(pf::clearMainRulesetRecord());
    fault({"/sbin/pfctl", "-e", "--exit", "1", "--stderr", "denied\n", "--times", "1"});
    EXPECT_EQ(ulvex::testing::failureOf(
                  pf::pfctlLoadEnableAndFlush(full(), isolation, testing::LoggedNotes{})),
              "pfctl -e failed (1): denied");
    EXPECT_EQ(pf::readMainRulesetRecord().value()->dump, live());
}

TEST_F(MainRulesetRecord, PlanForAnEngage) {
    EXPECT_EQ(pf::mainRulesetPlan(true, live()).value(), MainRulesetPlan::leaveAlone())
        << "no record";

    ASSERT_TRUE(pf::loadOwnMainRuleset(full(), OwnRulesetShape::isolation, isolation,
                                       testing::LoggedNotes{}));
    const std::string dump = live();
    EXPECT_EQ(pf::mainRulesetPlan(true, dump).value(), MainRulesetPlan::suspendIsolation());
    EXPECT_EQ(pf::mainRulesetPlan(false, dump).value(), MainRulesetPlan::leaveAlone());
    // Blank lines around the listing and blanks around its lines do not make it another one.
    std::string reformatted = "\n\n";
    for (std::size_t at = 0; at < dump.size();) {
        auto end = dump.find('\n', at);
        reformatted += "  \t" + dump.substr(at, end - at) + " \n";
        at = end + 1;
    }
    EXPECT_EQ(pf::mainRulesetPlan(true, reformatted + "\n").value(),
              MainRulesetPlan::suspendIsolation());
    const auto replaced = MainRulesetPlan::replaced(
        "ULVEX's LAN isolation is no longer the pf ruleset that is loaded — something else has "
        "replaced it, so ULVEX will not write over it");
    EXPECT_EQ(pf::mainRulesetPlan(true, "anchor \"com.apple/*\" all\n").value(), replaced);
    EXPECT_TRUE(pf::readMainRulesetRecord().value().has_value())
        << "the plan does not drop the record";

    ASSERT_TRUE(pf::loadOwnMainRuleset(suspended(), OwnRulesetShape::isolationSuspended, isolation,
                                       testing::LoggedNotes{}));
    EXPECT_EQ(pf::mainRulesetPlan(true, live()).value(), MainRulesetPlan::alreadySuspended());

    put(R"({"shape":"other","dump":)" + nlohmann::json(live()).dump() + R"(,"params":)" +
        pf::encodedJSON(isolation).dump() + "}");
    EXPECT_EQ(pf::mainRulesetPlan(true, live()).value(), MainRulesetPlan::leaveAlone())
        << "unknown shape";
}

TEST_F(MainRulesetRecord, IsolationToRestore) {
    EXPECT_EQ(pf::isolationToRestore().value(), std::nullopt) << "no record";
    ASSERT_TRUE(pf::loadOwnMainRuleset(full(), OwnRulesetShape::isolation, isolation,
                                       testing::LoggedNotes{}));
    EXPECT_EQ(pf::isolationToRestore().value(), std::nullopt)
        << "the full isolation is live itself";
    ASSERT_TRUE(pf::loadOwnMainRuleset(suspended(), OwnRulesetShape::isolationSuspended, isolation,
                                       testing::LoggedNotes{}));
    EXPECT_EQ(pf::isolationToRestore().value(), isolation);
    fault({"/sbin/pfctl", "-sr", "--exit", "1", "--times", "1"});
    EXPECT_EQ(pf::isolationToRestore().value(), std::nullopt) << "pf did not answer";
    loadForeign();
    EXPECT_EQ(pf::isolationToRestore().value(), std::nullopt) << "replaced";
}

TEST_F(MainRulesetRecord, RestoreSuspendedIsolationOnlyWhileNoBlackoutMayBeLoaded) {
    ASSERT_TRUE(pf::loadOwnMainRuleset(suspended(), OwnRulesetShape::isolationSuspended, isolation,
                                       testing::LoggedNotes{}));
    ASSERT_TRUE(pf::pfctlLoadAnchor(pf::PFRuleBuilder::hardKillAnchorRuleset()));
    const std::string stillLoaded =
        "engage failed after ULVEX suspended your LAN isolation, and a blackout ruleset is STILL "
        "loaded — the isolation was deliberately not put back, because its pass rules are "
        "evaluated before the blackout and would let the gateway, DHCP and DNS out of a machine "
        "that is otherwise cut off. Turn Hard Kill off to get the isolation back, or run "
        "hardkill-deactivate.sh as root.";
    // What is left undone goes to the engage's reply; the lines to its log.
    const std::string notPutBack =
        "the LAN isolation it suspended was not put back, as a blackout ruleset is still loaded";
    auto restore = pf::restoreSuspendedIsolation(isolation);
    EXPECT_EQ(restore.undone, notPutBack);
    pf::writeNotes(restore.notes);
    EXPECT_TRUE(capture->contains(stillLoaded));
    EXPECT_EQ(live().find("pass quick on en0"), std::string::npos);

    capture->clear();
    fault({"/sbin/pfctl", "-a", pf::blackoutAnchor, "-sr", "--exit", "1", "--times", "1"});
    restore = pf::restoreSuspendedIsolation(isolation);
    EXPECT_EQ(restore.undone, notPutBack) << "unknown counts as maybe loaded";
    pf::writeNotes(restore.notes);
    EXPECT_TRUE(capture->contains(stillLoaded));
    EXPECT_EQ(live().find("pass quick on en0"), std::string::npos);

    ASSERT_TRUE(pf::pfctlFlushAnchor());
    capture->clear();
    fault({"/sbin/pfctl", "-f", "-", "--exit", "1", "--stderr", "no\n", "--times", "1"});
    restore = pf::restoreSuspendedIsolation(isolation);
    EXPECT_EQ(restore.undone,
              "the LAN isolation it suspended could not be put back: pfctl -f failed (1): no");
    pf::writeNotes(restore.notes);
    EXPECT_TRUE(capture->contains(
        "engage failed and ULVEX could NOT put your LAN isolation back: pfctl -f failed (1): no — "
        "the local network is reachable again although you asked for it to be isolated. ULVEX "
        "re-applies it on the next network change; sudo pfctl -f /etc/pf.conf restores Apple's "
        "stock ruleset."));

    restore = pf::restoreSuspendedIsolation(isolation);
    EXPECT_EQ(restore.undone, std::nullopt);
    pf::writeNotes(restore.notes);
    EXPECT_TRUE(
        capture->contains("engage failed — the LAN isolation ULVEX had suspended is loaded again"));
    EXPECT_NE(live().find("pass quick on en0"), std::string::npos);
    EXPECT_EQ(pf::readMainRulesetRecord().value(),
              (pf::MainRulesetRecord{"isolation", live(), isolation}));
    for (const auto& entry : capture->entries())
        EXPECT_EQ(entry.category, "HardKill") << entry.message;
}

}  // namespace
}  // namespace ulvex
