// Many tool processes at once: every change is made under the pf lock and every record is
// replaced whole, so nothing is lost and no reader sees a torn record.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>

#include "support/SimulatedMac.h"

namespace ulvex::testing {
namespace {

using namespace std::chrono_literals;

TEST(Concurrency, ManyCallsAtOnceLeaveConsistentState) {
    SimulatedMac mac;
    constexpr int references = 12;
    std::vector<std::unique_ptr<RunningTool>> running;
    for (int i = 0; i < references; ++i) {
        running.push_back(mac.start("/sbin/pfctl", {"-E"}));
        running.push_back(mac.start("/sbin/pfctl", {"-s", "info"}));
        running.push_back(mac.start("/sbin/ping", {"-c", "2", "1.1.1.1"}));
        running.push_back(mac.start("/sbin/pfctl",
                                    {"-a", "com.apple/5" + std::to_string(i), "-f", "-"},
                                    "block drop quick proto udp all\n"));
    }
    std::set<std::string> tokens;
    for (auto& child : running) {
        ASSERT_TRUE(child);
        auto result = child->waitFor(30s);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->code, 0) << result->err;
        std::smatch match;
        if (std::regex_search(result->err, match, std::regex("Token : ([0-9]+)")))
            tokens.insert(match[1]);
        if (result->out.find("Status:") != std::string::npos) {
            EXPECT_NE(result->out.find("State Table"), std::string::npos) << result->out;
        }
    }
    EXPECT_EQ(tokens.size(), static_cast<size_t>(references));

    auto pf = mac.state("pf");
    ASSERT_TRUE(pf.is_object());
    std::set<std::string> recorded;
    for (const auto& reference : pf["references"])
        recorded.insert(reference["token"].get<std::string>());
    EXPECT_EQ(recorded, tokens);
    auto anchors = mac.pfctl({"-a", "com.apple", "-s", "Anchors"}).out;
    for (int i = 0; i < references; ++i)
        EXPECT_NE(anchors.find("com.apple/5" + std::to_string(i) + "\n"), std::string::npos);
    EXPECT_EQ(mac.calls().size(), running.size() + 1);  // and the listing just above
}

}  // namespace
}  // namespace ulvex::testing
