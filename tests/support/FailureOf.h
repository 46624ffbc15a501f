#pragma once

#include <optional>
#include <string>

#include "platform/expected.h"

namespace ulvex::testing {

// The message of a failed result, absent when it succeeded: a table of cases names the outcome
// it expects as one value, and a mismatch prints both texts.
inline std::optional<std::string> failureOf(const Expected<void>& result) {
    if (result) return std::nullopt;
    return result.error().message;
}

}  // namespace ulvex::testing
