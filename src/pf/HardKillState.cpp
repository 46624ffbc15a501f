#include "pf/HardKillState.h"

#include "pf/ListingText.h"

namespace ulvex::pf::HardKillState {

std::string_view name(Rules rules) {
    switch (rules) {
        case Rules::loaded:
            return "loaded";
        case Rules::absent:
            return "absent";
        case Rules::unknown:
            return "unknown";
    }
    return "unknown";
}

std::optional<bool> pfStatusIsEnabled(std::string_view fromInfoOutput) {
    for (std::string_view rest = fromInfoOutput;;) {
        auto at = rest.find('\n');
        auto line = pf::trimmedBlanks(rest.substr(0, at));
        if (line.starts_with("Status:")) {
            auto status = pf::words(line.substr(7));
            if (status.empty()) return std::nullopt;
            if (status.front() == "Enabled") return true;
            if (status.front() == "Disabled") return false;
            return std::nullopt;
        }
        if (at == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(at + 1);
    }
}

std::vector<std::string> keepAfterFailedRelease(
    const std::vector<DatedToken>& entries,
    std::optional<std::chrono::system_clock::time_point> bootedAt) {
    std::vector<std::string> kept;
    for (const auto& entry : entries) {
        bool stale = entry.writtenAt && bootedAt && *entry.writtenAt < *bootedAt;
        if (!stale) kept.push_back(entry.token);
    }
    return kept;
}

}  // namespace ulvex::pf::HardKillState
