#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Pure: the values and small decisions that more than one Hard Kill path shares, none of which
// belongs to a single module — the blackout rule state that the analysis reports and the status
// queries, the re-apply and the uninstall act on; pf's enable status read from a `pfctl -s info`
// listing the caller took; what giving up an uninstall claim came to; and which recorded tokens
// outlive a failed hand-back. Nothing here asks pf or touches a file.
namespace ulvex::pf::HardKillState {

// Whether the blackout's catch-all is in its anchor; unknown when pf did not answer.
enum class Rules { loaded, absent, unknown };
std::string_view name(Rules rules);

// The "Status:" line of `pfctl -s info`: true for Enabled, false for Disabled, else absent.
std::optional<bool> pfStatusIsEnabled(std::string_view fromInfoOutput);

// What giving up an uninstall claim (abandonUninstall) came to: released, or not, because the pf
// lock could not be taken.
enum class ClaimRelease { released, lockUnavailable };

// A recorded token with the date of the store it was read from, for keepAfterFailedRelease.
struct DatedToken {
    std::string token;
    std::optional<std::chrono::system_clock::time_point> writtenAt;
};

// A token recorded before the current boot names a reference pf no longer has: drop it. Any
// date that cannot be read keeps the token.
std::vector<std::string> keepAfterFailedRelease(
    const std::vector<DatedToken>& entries,
    std::optional<std::chrono::system_clock::time_point> bootedAt);

}  // namespace ulvex::pf::HardKillState
