// readLANIsolationStatus on a simulated Mac: the record counts only while pf lists its ruleset.
#include <gtest/gtest.h>

#include "PFSimulatedMac.h"
#include "pf/HardKillProof.h"
#include "pf/HardKillRecords.h"
#include "pf/LANIsolation.h"
#include "pf/MainRulesetRecord.h"
#include "pf/PFRuleBuilder.h"
#include "service/HelperService.h"
#include "support/LoggedNotes.h"

namespace ulvex {
namespace {

using Shape = pf::HardKillProof::OwnRulesetShape;

const pf::LANIsolationParams params{"en0", "192.168.1.1", "192.168.1.0/24", {}, {}, {}, {}};

struct Status {
    int count = 0;
    bool isolated = false, suspended = false;
    std::optional<std::string> interface, subnet, gateway;
    std::optional<std::int64_t> owner;
    std::optional<std::string> error;
};

class LANIsolationStatus : public testing::PFSimulatedMac {
  protected:
    Status read() {
        Status s;
        HelperService service(501);
        service.readLANIsolationStatus(
            [&](bool isolated, bool suspended, std::optional<std::string> interface,
                std::optional<std::string> subnet, std::optional<std::string> gateway,
                std::optional<std::int64_t> owner, std::optional<std::string> error) {
                ++s.count;
                s = Status{s.count, isolated, suspended, interface, subnet, gateway, owner, error};
            });
        return s;
    }
};

TEST_F(LANIsolationStatus, OnSuspendedReplacedAndUnknown) {
    auto none = read();
    EXPECT_EQ(none.count, 1);
    EXPECT_FALSE(none.isolated || none.suspended || none.interface || none.owner || none.error);

    ASSERT_TRUE(pf::loadOwnMainRuleset(pf::PFRuleBuilder::renderFullRuleset(params),
                                       Shape::isolation, params, testing::LoggedNotes{}));
    auto on = read();
    EXPECT_TRUE(on.isolated);
    EXPECT_FALSE(on.suspended);
    EXPECT_EQ(on.interface, "en0");
    EXPECT_EQ(on.subnet, "192.168.1.0/24");
    EXPECT_EQ(on.gateway, "192.168.1.1");

    // Under a blackout: suspended, with the owner record the client cannot read itself.
    ASSERT_TRUE(pf::loadOwnMainRuleset(pf::PFRuleBuilder::renderIsolationSuspendedRuleset(),
                                       Shape::isolationSuspended, params, testing::LoggedNotes{}));
    EXPECT_TRUE(pf::recordHardKillOwner(502));
    auto suspended = read();
    EXPECT_FALSE(suspended.isolated);
    EXPECT_TRUE(suspended.suspended);
    EXPECT_EQ(suspended.interface, "en0");
    EXPECT_EQ(suspended.owner, 502);

    // The user's word held back by the blackout counts over the record: switched off, nothing
    // comes back at the lift; switched on, it does.
    pf::setPendingLANIsolationRequest({pf::PendingLANIsolationRequest::Case::disengage, {}});
    auto heldOff = read();
    EXPECT_FALSE(heldOff.isolated || heldOff.suspended || heldOff.interface || heldOff.error);
    const pf::LANIsolationParams other{"en1", "10.0.0.1", "10.0.0.0/24", {}, {}, {}, {}};
    pf::setPendingLANIsolationRequest({pf::PendingLANIsolationRequest::Case::engage, other});
    auto heldOn = read();
    EXPECT_TRUE(heldOn.suspended);
    EXPECT_EQ(heldOn.interface, "en1");
    EXPECT_EQ(heldOn.subnet, "10.0.0.0/24");
    pf::setPendingLANIsolationRequest({});

    fault({"/sbin/pfctl", "-sr", "--exit", "1", "--times", "1"});
    auto unknown = read();
    EXPECT_FALSE(unknown.isolated || unknown.suspended || unknown.interface);
    EXPECT_EQ(unknown.error,
              "pfctl -sr failed (1) — whether ULVEX's LAN isolation is loaded is UNKNOWN");
    EXPECT_EQ(unknown.owner, 502);

    // Something else replaced the ruleset since: the record describes nothing loaded.
    ASSERT_EQ(mac.pfctl({"-f", "-"}, "pass all\n").code, 0);
    auto replaced = read();
    EXPECT_FALSE(replaced.isolated || replaced.suspended || replaced.interface || replaced.error);
}

}  // namespace
}  // namespace ulvex
