// scripts/mac-check, the checklist for a real Mac, against the simulated one: every point it
// checks is what the simulated Mac answers, and a Mac that answers otherwise is told apart.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/SimulatedMac.h"

namespace ulvex::testing {
namespace {

ToolResult macCheck(const SimulatedMac& mac) {
    return runProgram("/bin/bash",
                      {std::string(ULVEX_SOURCE_DIR) + "/scripts/mac-check", "--root", mac.root()},
                      std::nullopt, std::chrono::seconds(60), mac.scratch(), mac.processGroup());
}

TEST(MacCheck, EveryPointIsConfirmedOnTheSimulatedMac) {
    SimulatedMac mac;
    ASSERT_TRUE(mac.ready());
    mac.pfctl({"-E"});  // a reference held: the References listing has its columns
    const auto pfBefore = mac.state("pf"), scBefore = mac.state("sc");
    auto result = macCheck(mac);
    // It changes nothing.
    EXPECT_EQ(mac.state("pf"), pfBefore);
    EXPECT_EQ(mac.state("sc"), scBefore);
    EXPECT_EQ(result.code, 0) << result.out << result.err;
    std::istringstream lines(result.out);
    std::string line;
    std::size_t confirmed = 0;
    while (std::getline(lines, line)) {
        EXPECT_TRUE(line.starts_with("confirmed  ") || line.starts_with("observed   ")) << line;
        if (line.starts_with("confirmed  ")) ++confirmed;
    }
    EXPECT_GT(confirmed, 0u);
    EXPECT_NE(result.out.find("confirmed  pfctl -s References: PID, process name, token"),
              std::string::npos);
}

TEST(MacCheck, AMacThatAnswersOtherwiseDiffers) {
    SimulatedMac mac;
    ASSERT_TRUE(mac.ready());
    ASSERT_EQ(mac.sim("fault", {"/sbin/ping6", "-c", "1", "-s", "0", "::1", "--exit", "2"}).code,
              0);
    auto result = macCheck(mac);
    EXPECT_EQ(result.code, 1);
    EXPECT_NE(
        result.out.find("differs    ping6 -s 0: 1, 'illegal datalen value': expected status 1"),
        std::string::npos)
        << result.out;
}

}  // namespace
}  // namespace ulvex::testing
