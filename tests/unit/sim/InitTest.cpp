// `ulvex-sim init` lays a Mac out only where none is: laying one out again re-keys it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/codesign_signature.h"
#include "support/SimulatedMac.h"

namespace ulvex::testing {
namespace {

std::string anchorOf(const SimulatedMac& mac) {
    std::ifstream in(mac.hostPath(std::string(platform::codesign::platformAnchorPath)));
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SimInit, RefusesANonEmptyRootUnlessForced) {
    SimulatedMac mac;
    ASSERT_TRUE(mac.ready());
    std::ofstream(mac.hostPath("/etc/keep")) << "mine\n";
    const std::string anchor = anchorOf(mac);
    ASSERT_FALSE(anchor.empty());

    auto again = mac.sim("init");
    EXPECT_EQ(again.code, 1);
    EXPECT_NE(again.err.find("is not empty; --force lays a fresh Mac out over it"),
              std::string::npos)
        << again.err;
    EXPECT_EQ(anchorOf(mac), anchor) << "not re-keyed";

    auto forced = mac.sim("init", {"--force"});
    EXPECT_EQ(forced.code, 0) << forced.err;
    EXPECT_NE(anchorOf(mac), anchor) << "a fresh signing authority";
}

}  // namespace
}  // namespace ulvex::testing
