// A blackout whose pf was switched off by hand stands, yet blocks nothing: ulvexctl says so and
// fails, never "proven".
#include <gtest/gtest.h>

#include "HardKillDaemonMac.h"

namespace ulvex::e2e {
namespace {

using HardKillNotEnforced = HardKillDaemonMac;

TEST_F(HardKillNotEnforced, StatusAndProofSayTheBlackoutIsNotEnforced) {
    Daemon daemon(mac);
    ASSERT_EQ(runCtl(mac, ctl, {"hardkill", "on"}).code, 0);
    ASSERT_EQ(mac.pfctl({"-d"}).code, 0);
    ASSERT_TRUE(online());

    const std::string line =
        "Hard Kill: STANDING but NOT enforced (pf is not enforcing — loaded rules block nothing) "
        "— owner uid 0 (root), reboot marker present";
    expectCtlCases(
        mac, ctl,
        {{{"hardkill", "status"}, 1, "", "ulvexctl: " + line + "\n"},
         {{"hardkill", "proof"},
          1,
          "",
          "ulvexctl: Hard Kill proof: standing but NOT enforced — pf is not enforcing — loaded "
          "rules block nothing\n"},
         {{"--json", "hardkill", "proof"},
          1,
          "{\"proven\":false,\"reason\":\"pf is not enforcing — loaded rules block nothing\","
          "\"error\":null,\"standing\":true}\n"}});

    auto status = runCtl(mac, ctl, {"status"});
    EXPECT_EQ(status.code, 1);
    EXPECT_NE(status.out.find("\n" + line + "\n"), std::string::npos) << status.out;
    EXPECT_EQ(status.err,
              "ulvexctl: the blackout stands but pf does not enforce it — traffic passes\n");
}

}  // namespace
}  // namespace ulvex::e2e
