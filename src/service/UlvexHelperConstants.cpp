#include "service/UlvexHelperConstants.h"

#include <vector>

namespace ulvex::UlvexHelperConstants {

std::string expectedHelperVersionNumber() {
    std::vector<std::string_view> pieces;
    std::string_view text = expectedHelperVersion;
    size_t start = 0;
    while (start <= text.size()) {
        size_t space = text.find(' ', start);
        if (space == std::string_view::npos) space = text.size();
        if (space > start) pieces.push_back(text.substr(start, space - start));
        start = space + 1;
    }
    if (pieces.empty()) return std::string(text);
    return std::string(pieces.back());
}

double dfPingBudgetSeconds(std::int64_t timeoutMillis) {
    return static_cast<double>(timeoutMillis) / 1000.0 + pingSpawnSlackSeconds;
}

double gatewayPingBudgetSeconds(std::int64_t count, std::int64_t spacingMillis,
                                std::int64_t timeoutMillis) {
    return (static_cast<double>(count) * static_cast<double>(spacingMillis)) / 1000.0 +
           static_cast<double>(timeoutMillis) / 1000.0 + pingSpawnSlackSeconds;
}

}  // namespace ulvex::UlvexHelperConstants
