#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Small readings of pf state shared by the Hard Kill paths.
namespace ulvex::HardKillState {

// Whether the blackout's catch-all is in its anchor; unknown when pf did not answer.
enum class Rules { loaded, absent, unknown };
std::string_view name(Rules rules);

// The "Status:" line of `pfctl -s info`: true for Enabled, false for Disabled, else absent.
std::optional<bool> pfStatusIsEnabled(std::string_view fromInfoOutput);

// What giving up an uninstall claim came to: released, or not, because the pf lock could not be
// taken.
enum class ClaimRelease { released, lockUnavailable };

struct DatedToken {
    std::string token;
    std::optional<std::chrono::system_clock::time_point> writtenAt;
};

// A token recorded before the current boot names a reference pf no longer has: drop it. Any
// date that cannot be read keeps the token.
std::vector<std::string> keepAfterFailedRelease(
    const std::vector<DatedToken>& entries,
    std::optional<std::chrono::system_clock::time_point> bootedAt);

}  // namespace ulvex::HardKillState
