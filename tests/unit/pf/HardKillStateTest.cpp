#include "pf/HardKillState.h"

#include <gtest/gtest.h>

namespace ulvex {
namespace {

TEST(HardKillState, PfStatusIsEnabled) {
    struct Case {
        const char* text;
        std::optional<bool> enabled;
    };
    for (const auto& c : std::vector<Case>{
             {"No ALTQ support in kernel\nStatus: Enabled for 0 days 00:00:07           Debug: "
              "Urgent\n",
              true},
             {"Status: Disabled for 0 days 00:00:00\nStatus: Enabled\n", false},
             {"  Status:\tEnabled", true},
             {"Status:Enabled", true},
             {"Status: enabled", std::nullopt},
             {"Status: Enabledish", std::nullopt},
             {"Status:", std::nullopt},
             {"Status:   \t", std::nullopt},
             {"", std::nullopt},
             {"Interface Stats for en0\n  Status: Enabled", true},
             {"Token : 12\nState Table\n", std::nullopt},
         }) {
        EXPECT_EQ(pf::HardKillState::pfStatusIsEnabled(c.text), c.enabled) << c.text;
    }
}

TEST(HardKillState, KeepAfterFailedReleaseDropsOnlyTokensFromBeforeTheBoot) {
    using namespace std::chrono;
    const system_clock::time_point boot(seconds(1'700'000'000));
    const std::vector<pf::HardKillState::DatedToken> entries = {
        {"before", boot - seconds(1)},
        {"same instant", boot},
        {"after", boot + seconds(5)},
        {"undated", std::nullopt},
    };
    EXPECT_EQ(pf::HardKillState::keepAfterFailedRelease(entries, boot),
              (std::vector<std::string>{"same instant", "after", "undated"}));
    EXPECT_EQ(pf::HardKillState::keepAfterFailedRelease(entries, std::nullopt),
              (std::vector<std::string>{"before", "same instant", "after", "undated"}));
    EXPECT_EQ(pf::HardKillState::name(pf::HardKillState::Rules::unknown), "unknown");
}

}  // namespace
}  // namespace ulvex
