// The four Hard Kill queries on simulated Macs: each answers from pf and the records.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <tuple>

#include "HardKillMac.h"
#include "pf/PFCommands.h"

namespace ulvex {
namespace {

using namespace std::chrono_literals;

using Status = std::tuple<bool, bool, std::optional<std::string>>;
using Enforcement = std::tuple<bool, bool, bool, std::int64_t, std::optional<std::string>>;
using Proof = std::tuple<bool, std::optional<std::string>, std::optional<std::string>>;
using Residue = std::tuple<bool, bool, bool, std::optional<std::string>>;

const std::string unknownState =
    "pfctl -a com.apple/999.com.ulvex.desktop -sr failed (1): pfctl: DIOCGETRULES: Operation not "
    "permitted — ULVEX's blackout state is UNKNOWN, not clear";
const std::string notEvaluated =
    "pf has not yet evaluated ULVEX's blackout rules — no traffic has been offered to them since "
    "they were loaded, so the cut is not confirmed effective";
const std::string notEnforcing = "pf is not enforcing — loaded rules block nothing";

class HardKillStatus : public testing::HardKillMac {
  protected:
    template <typename Tuple, typename Method>
    Tuple ask(Method method) {
        Tuple answer;
        int replies = 0;
        (service.*method)([&](auto... values) {
            ++replies;
            answer = Tuple(std::move(values)...);
        });
        EXPECT_EQ(replies, 1);
        return answer;
    }
    Status status() { return ask<Status>(&HelperService::readHardKillStatus); }
    Enforcement enforcement() { return ask<Enforcement>(&HelperService::readHardKillEnforcement); }
    Proof proof() { return ask<Proof>(&HelperService::readHardKillProof); }
    Residue residue() { return ask<Residue>(&HelperService::readHardKillResidueWithToken); }

    void loadBlackout() {
        ASSERT_TRUE(pf::pfctlLoadAnchor(pf::PFRuleBuilder::hardKillAnchorRuleset()));
    }

    HelperService service{501};
};

TEST_F(HardKillStatus, NothingStanding) {
    EXPECT_EQ(status(), (Status{false, false, std::nullopt}));
    EXPECT_EQ(enforcement(), (Enforcement{false, false, false, 0, std::nullopt}));
    EXPECT_EQ(residue(), (Residue{false, false, false, std::nullopt}));
    EXPECT_EQ(proof(), (Proof{false, notEnforcing, std::nullopt})) << "pf is off on a stock Mac";
}

TEST_F(HardKillStatus, AnEngagedBlackout) {
    engaged();
    EXPECT_EQ(status(), (Status{true, true, std::nullopt}));
    EXPECT_EQ(enforcement(), (Enforcement{true, true, true, 0, std::nullopt}));
    EXPECT_EQ(residue(), (Residue{true, true, true, std::nullopt}));
    EXPECT_EQ(proof(), (Proof{true, std::nullopt, std::nullopt})) << "the probes were evaluated";
    EXPECT_TRUE(lines().empty());
}

TEST_F(HardKillStatus, ABlackoutNoPacketHasMetYetIsNotProven) {
    ASSERT_EQ(mac.pfctl({"-E"}).code, 0);
    loadBlackout();
    EXPECT_EQ(proof(), (Proof{false, notEvaluated, std::nullopt}));
    ASSERT_NE(mac.sim("traffic", {"--to", "1.1.1.1"}).code, 0);
    EXPECT_EQ(proof(), (Proof{true, std::nullopt, std::nullopt}));
}

TEST_F(HardKillStatus, AQuickPassAheadOfAppleIsNamedBeforeTheCounterIsRead) {
    loadBlackout();
    ASSERT_EQ(mac.pfctl({"-f", "-"}, "pass quick all\nanchor \"com.apple/*\"\n").code, 0);
    ASSERT_EQ(mac.sim("calls", {"--clear"}).code, 0);
    EXPECT_EQ(proof(), (Proof{false,
                              "another pf rule passes traffic before ULVEX's blackout is reached, "
                              "so the cut would not be complete: pass quick all flags S/SA keep "
                              "state",
                              std::nullopt}));
    for (const auto& call : pfctlCalls())
        EXPECT_NE(call.front(), "-v") << "the evaluation counter is not read";
}

TEST_F(HardKillStatus, PfDisabledWithTheBlackoutLoaded) {
    loadBlackout();
    ASSERT_TRUE(pf::writeHardKillFlag());
    EXPECT_EQ(enforcement(), (Enforcement{true, false, true, 0, std::nullopt}));
}

// An engaged blackout whose pf is switched off by hand, or whose pf status cannot be read: its
// catch-all has been evaluated, yet it blocks nothing.
TEST_F(HardKillStatus, AProvenBlackoutIsNoLongerProvenOncePfStopsEnforcingIt) {
    engaged();
    ASSERT_EQ(proof(), (Proof{true, std::nullopt, std::nullopt}));
    fault({"/sbin/pfctl", "-s", "info", "--exit", "1", "--times", "1"});
    EXPECT_EQ(proof(), (Proof{false, notEnforcing, std::nullopt}));
    ASSERT_EQ(mac.pfctl({"-d"}).code, 0);
    ASSERT_EQ(mac.sim("traffic", {"--to", "1.1.1.1"}).code, 0) << "the Mac is online";
    EXPECT_EQ(proof(), (Proof{false, notEnforcing, std::nullopt}));
}

TEST_F(HardKillStatus, ConnectionsTrackedUnderABlackoutAreLogged) {
    ASSERT_EQ(mac.pfctl({"-E"}).code, 0);
    ASSERT_EQ(mac.pfctl({"-f", "-"}, "pass out all\nanchor \"com.apple/*\"\n").code, 0);
    ASSERT_EQ(mac.sim("traffic", {"--to", "1.1.1.1"}).code, 0);  // passed: leaves a state
    ASSERT_EQ(mac.sim("traffic", {"--to", "9.9.9.9"}).code, 0);
    loadBlackout();
    EXPECT_EQ(enforcement(), (Enforcement{true, true, false, 2, std::nullopt}));
    EXPECT_EQ(lines(), std::vector<std::string>{"Default Service: Hard Kill status: 2 state "
                                                "table entries under a blackout ruleset"});
}

TEST_F(HardKillStatus, PfNotAnswering) {
    ASSERT_TRUE(pf::writeHardKillFlag());
    fault({"/sbin/pfctl", "-a", pf::blackoutAnchor, "-sr", "--exit", "1", "--stderr",
           "pfctl: DIOCGETRULES: Operation not permitted\n"});
    EXPECT_EQ(status(), (Status{false, true, unknownState}));
    EXPECT_EQ(enforcement(), (Enforcement{false, false, true, -1, unknownState}));
    EXPECT_EQ(residue(), (Residue{false, true, false, unknownState}));

    ASSERT_EQ(mac.sim("fault", {"--clear"}).code, 0);
    loadBlackout();
    fault({"/sbin/pfctl", "-s", "info", "--exit", "1"});
    EXPECT_EQ(enforcement(),
              (Enforcement{true, false, true, -1, "pfctl -s info did not report a status"}));
}

TEST_F(HardKillStatus, AQueryArrivingDuringAReadingIsAnsweredFromTheNextOne) {
    // The first anchor listing answers "nothing loaded", slowly; the blackout is loaded while it
    // runs, and two queries arrive then.
    fault({"/sbin/pfctl", "-a", pf::blackoutAnchor, "-sr", "--delay-ms", "1500", "--times", "1"});
    ASSERT_EQ(mac.sim("calls", {"--clear"}).code, 0);
    Status early, late;
    Residue residueLate;
    std::thread first([&] { early = status(); });
    std::this_thread::sleep_for(300ms);  // its listing is under way
    loadBlackout();
    std::thread second([&] { late = status(); });
    std::thread third([&] { residueLate = residue(); });
    first.join();
    second.join();
    third.join();
    EXPECT_EQ(early, (Status{false, false, std::nullopt}));
    EXPECT_EQ(late, (Status{true, false, std::nullopt}));
    EXPECT_EQ(residueLate, (Residue{true, false, false, std::nullopt}));
    // One listing for the first query, one shared by the two that came during it.
    std::size_t listings = 0;
    for (const auto& call : pfctlCalls())
        if (call == std::vector<std::string>{"-a", pf::blackoutAnchor, "-sr"}) ++listings;
    EXPECT_EQ(listings, 2u);
}

TEST_F(HardKillStatus, AfterALiftWhoseReferenceCouldNotBeHandedBack) {
    engaged();
    fault({"/sbin/pfctl", "-X", pfReferences().at(0), "--exit", "1"});
    ASSERT_FALSE(hardKill(false).success);
    EXPECT_EQ(residue(), (Residue{false, false, true, std::nullopt}));
}

}  // namespace
}  // namespace ulvex
