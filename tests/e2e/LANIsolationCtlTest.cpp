// ulvexctl lan-isolation against the whole daemon on a simulated Mac.
#include <gtest/gtest.h>

#include "HardKillDaemonMac.h"

namespace ulvex::e2e {
namespace {

// A signed ulvexctl on a fresh simulated Mac.
using LANIsolationCtl = HardKillDaemonMac;

TEST_F(LANIsolationCtl, OnAndOffThroughTheDaemon) {
    Daemon daemon(mac);
    const std::string block = "block drop quick on en0 inet from 192.168.1.0/24 to 192.168.1.0/24";

    auto on =
        runCtl(mac, ctl,
               {"lan-isolation", "on", "--interface", "en0", "--gateway", "192.168.1.1", "--subnet",
                "192.168.1.0/24", "--dns", "192.168.1.2", "--gateway6", "fe80::1%en0", "--prefix6",
                "2001:db8:0:1::/64", "--dns6", "2001:db8:0:1::53"});
    EXPECT_EQ(on.code, 0) << on.err;
    EXPECT_EQ(on.out, "LAN isolation on: done\n");
    auto listing = mac.pfctl({"-sr"}).out;
    EXPECT_NE(listing.find(block), std::string::npos) << listing;
    EXPECT_NE(listing.find("block drop quick on en0 inet6 from 2001:db8:0:1::/64 to "
                           "2001:db8:0:1::/64"),
              std::string::npos);
    EXPECT_TRUE(daemon.waitForLog("LAN isolation ENGAGED on en0"));

    auto refused = runCtl(mac, ctl,
                          {"lan-isolation", "on", "--interface", "en0", "--gateway", "10.0.0.1",
                           "--subnet", "192.168.1.0/24"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "ulvexctl: LAN isolation: invalid params — Gateway '10.0.0.1' is not inside subnet "
              "'192.168.1.0/24'\n");
    EXPECT_NE(mac.pfctl({"-sr"}).out.find(block), std::string::npos) << "still isolated";

    // What the helper holds, at a glance.
    auto status = runCtl(mac, ctl, {"status"});
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_NE(status.out.find("LAN isolation: on — en0, subnet 192.168.1.0/24, gateway "
                              "192.168.1.1\n"),
              std::string::npos)
        << status.out;
    auto json = runCtl(mac, ctl, {"--json", "status"});
    EXPECT_NE(json.out.find("\"lanIsolation\":{\"isolated\":true,\"suspended\":false,"
                            "\"interface\":\"en0\",\"subnetV4\":\"192.168.1.0/24\","
                            "\"gatewayV4\":\"192.168.1.1\""),
              std::string::npos)
        << json.out;

    // pf not answering: the state is unknown, and said to be.
    ASSERT_EQ(mac.sim("fault", {"/sbin/pfctl", "-sr", "--exit", "1", "--stderr",
                                "pfctl: DIOCGETRULES: Operation not permitted\n", "--times", "1"})
                  .code,
              0);
    auto unknown = runCtl(mac, ctl, {"status"});
    EXPECT_EQ(unknown.code, 1);
    EXPECT_NE(unknown.out.find("LAN isolation: pfctl -sr failed (1): pfctl: DIOCGETRULES: "
                               "Operation not permitted — whether ULVEX's LAN isolation is "
                               "loaded is UNKNOWN\n"),
              std::string::npos)
        << unknown.out;

    auto off = runCtl(mac, ctl, {"--json", "lan-isolation", "off"});
    EXPECT_EQ(off.code, 0) << off.err;
    EXPECT_EQ(off.out, "{\"success\":true,\"message\":null}\n");
    EXPECT_NE(runCtl(mac, ctl, {"status"}).out.find("LAN isolation: off\n"), std::string::npos);
    EXPECT_EQ(mac.pfctl({"-sr"}).out,
              "scrub-anchor \"com.apple/*\" all fragment reassemble\nanchor \"com.apple/*\" all\n");

    // While a blackout stands the request is recorded for the lift, and says so.
    ASSERT_EQ(runCtl(mac, ctl, {"hardkill", "on"}).code, 0);
    auto held = runCtl(mac, ctl,
                       {"lan-isolation", "on", "--interface", "en0", "--gateway", "192.168.1.1",
                        "--subnet", "192.168.1.0/24"});
    EXPECT_EQ(held.code, 0) << held.err;
    EXPECT_EQ(held.out,
              "LAN isolation on: recorded — a Hard Kill blackout holds pf; the isolation applies "
              "when the blackout is lifted\n");
    auto heldOff = runCtl(mac, ctl, {"lan-isolation", "off"});
    EXPECT_EQ(heldOff.out,
              "LAN isolation off: recorded — a Hard Kill blackout holds pf; no isolation comes "
              "back when the blackout is lifted\n");
    ASSERT_EQ(runCtl(mac, ctl, {"hardkill", "off"}).code, 0);
    EXPECT_EQ(mac.pfctl({"-sr"}).out.find(block), std::string::npos) << "switched off";

    // Over blackout rules that still stand (an engage rolled back that could not empty the
    // anchor), the isolation's pass rules would let the gateway out: refused, naming the way out.
    ASSERT_EQ(
        mac.pfctl({"-a", "com.apple/999.com.ulvex.desktop", "-f", "-"}, "block drop quick all\n")
            .code,
        0);
    auto overBlackout = runCtl(mac, ctl,
                               {"lan-isolation", "on", "--interface", "en0", "--gateway",
                                "192.168.1.1", "--subnet", "192.168.1.0/24"});
    EXPECT_EQ(overBlackout.code, 1);
    EXPECT_EQ(overBlackout.err,
              "ulvexctl: LAN isolation was NOT engaged: a Hard Kill blackout "
              "ruleset is still loaded, and the isolation's pass rules would be evaluated before "
              "it. Turn Hard Kill off (ulvexctl hardkill off) or run hardkill-deactivate.sh as "
              "root, then try again.\n");
    EXPECT_EQ(mac.pfctl({"-sr"}).out.find(block), std::string::npos) << "not loaded";

    // Usage errors never reach the helper.
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"lan-isolation"},
             {"lan-isolation", "on", "--interface", "en0", "--gateway", "192.168.1.1"},
             {"lan-isolation", "sideways"},
         }) {
        EXPECT_EQ(runCtl(mac, ctl, arguments).code, 2) << ::testing::PrintToString(arguments);
    }
}

// The status line through the daemon under a blackout: the isolation it suspended, then the
// user's word it held back (off, then on elsewhere) over what the record says, kept by a fresh
// helper; after the lift the held-back isolation, and once something else replaces the
// ruleset, off.
TEST_F(LANIsolationCtl, TheStatusFollowsTheBlackoutAndTheHeldBackWord) {
    Daemon daemon(mac);
    auto lanLine = [&] {
        auto status = runCtl(mac, ctl, {"status"});
        EXPECT_EQ(status.code, 0) << status.err;
        const std::string prefix = "\nLAN isolation: ";
        auto at = status.out.find(prefix);
        if (at == std::string::npos) return status.out;
        at += prefix.size();
        return status.out.substr(at, status.out.find('\n', at) - at);
    };
    auto isolate = [&](const std::string& gateway, const std::string& subnet) {
        auto on = runCtl(mac, ctl,
                         {"lan-isolation", "on", "--interface", "en0", "--gateway", gateway,
                          "--subnet", subnet});
        EXPECT_EQ(on.code, 0) << on.err;
    };
    const std::string suspended = "suspended while the blackout stands (put back at the lift) — ";

    isolate("192.168.1.1", "192.168.1.0/24");
    EXPECT_EQ(lanLine(), "on — en0, subnet 192.168.1.0/24, gateway 192.168.1.1");
    ASSERT_EQ(runCtl(mac, ctl, {"hardkill", "on"}).code, 0);
    EXPECT_EQ(lanLine(), suspended + "en0, subnet 192.168.1.0/24, gateway 192.168.1.1");
    ASSERT_EQ(runCtl(mac, ctl, {"lan-isolation", "off"}).code, 0);
    EXPECT_EQ(lanLine(), "off") << "held back, the off counts over the suspended record";
    isolate("10.0.0.1", "10.0.0.0/24");
    EXPECT_EQ(lanLine(), suspended + "en0, subnet 10.0.0.0/24, gateway 10.0.0.1");
    ASSERT_EQ(runCtl(mac, ctl, {"terminate"}).code, 0);
    ASSERT_TRUE(daemon.waitForLog("ulvex-sim launchd: helper exited with status 0"));
    EXPECT_EQ(lanLine(), suspended + "en0, subnet 10.0.0.0/24, gateway 10.0.0.1")
        << "a fresh helper reads the held-back request from disk";

    ASSERT_EQ(runCtl(mac, ctl, {"hardkill", "off"}).code, 0);
    EXPECT_EQ(lanLine(), "on — en0, subnet 10.0.0.0/24, gateway 10.0.0.1");
    ASSERT_EQ(mac.pfctl({"-f", "-"}, "pass all\n").code, 0);
    EXPECT_EQ(lanLine(), "off") << "the record describes a ruleset no longer loaded";
}

}  // namespace
}  // namespace ulvex::e2e
