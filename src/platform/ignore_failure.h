#pragma once

#include <string_view>
#include <utility>

namespace ulvex::platform {

// Drops a result that reports failure, on purpose: `why` says at the call why nothing is lost.
// Every other failure result must be looked at (they are all [[nodiscard]]).
template <class Result>
constexpr void ignoreFailure(Result&& result, std::string_view why) {
    static_cast<void>(std::forward<Result>(result));
    static_cast<void>(why);
}

}  // namespace ulvex::platform
