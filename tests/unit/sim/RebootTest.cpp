// `ulvex-sim reboot` and the boot time the helper reads through platform::kernel.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/kernel.h"
#include "platform/sim_records.h"
#include "support/SimulatedMac.h"

namespace ulvex::testing {
namespace {

TEST(Reboot, PutsPfBackToBootStateEmptiesVarRunAndMovesTheBootTime) {
    SimulatedMac mac;
    mac.useAsSystemRoot();
    auto bootedBefore = platform::kernel::bootTime();
    ASSERT_TRUE(bootedBefore);
    EXPECT_LT(*bootedBefore, std::chrono::system_clock::now());

    mac.pfctl({"-E"});
    mac.pfctl({"-e"});
    ASSERT_EQ(mac.pfctl({"-f", "-"}, "pass out quick all\nanchor \"com.apple/*\"\n").code, 0);
    ASSERT_EQ(mac.pfctl({"-a", "com.apple/999.x", "-f", "-"}, "block drop quick all\n").code, 0);
    mac.sim("traffic");
    ASSERT_NE(mac.pfctl({"-s", "state"}).out, "");
    std::filesystem::create_directories(mac.hostPath("/var/run/sub"));
    std::ofstream(mac.hostPath("/var/run/com.ulvex.desktop.hardkill.pf-token")) << "1\n";
    std::ofstream(mac.hostPath("/etc/keep")) << "kept\n";

    ASSERT_EQ(mac.sim("reboot").code, 0);

    auto bootedAfter = platform::kernel::bootTime();
    ASSERT_TRUE(bootedAfter);
    EXPECT_GT(*bootedAfter, *bootedBefore);
    EXPECT_LE(*bootedAfter, std::chrono::system_clock::now());

    EXPECT_NE(mac.pfctl({"-s", "info"}).out.find("Status: Disabled"), std::string::npos);
    auto pf = mac.state("pf");
    EXPECT_TRUE(pf["references"].empty());
    EXPECT_TRUE(pf["states"].empty());
    EXPECT_EQ(mac.pfctl({"-sr"}).out,
              "scrub-anchor \"com.apple/*\" all fragment reassemble\nanchor \"com.apple/*\" all\n");
    EXPECT_EQ(mac.pfctl({"-a", "com.apple/999.x", "-sr"}).out, "");
    EXPECT_EQ(mac.pfctl({"-a", "com.apple", "-s", "Anchors"}).out.find("999"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(mac.hostPath("/var/run")));
    EXPECT_TRUE(std::filesystem::exists(mac.hostPath("/etc/keep")));
}

TEST(BootTime, FallsBackToTheHostWhenTheRootHasNone) {
    SimulatedMac mac;
    mac.useAsSystemRoot();
    std::filesystem::remove(mac.hostPath(platform::sim_records::bootTimeFile()));
    auto host = platform::kernel::bootTime();
    ASSERT_TRUE(host);
    EXPECT_LT(*host, std::chrono::system_clock::now());
    std::ofstream(mac.hostPath(platform::sim_records::bootTimeFile())) << "1700000000\n";
    EXPECT_EQ(platform::kernel::bootTime(),
              std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
}

}  // namespace
}  // namespace ulvex::testing
