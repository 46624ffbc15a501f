#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/unicode.h"

// Lengths and cuts counted in user-perceived characters, as the client counts them.
namespace ulvex::diagnostics {

// Absent for text that is not well-formed UTF-8.
inline std::optional<std::size_t> characterCount(std::string_view text) {
    const auto clusters = platform::unicode::graphemeClusters(text);
    if (!clusters) return std::nullopt;
    return clusters->size();
}

// The first `limit` characters (all of a text that has no more); bytes for ill-formed UTF-8.
inline std::string_view characterPrefix(std::string_view text, std::size_t limit) {
    // A character is at least one byte: a text no longer than the limit in bytes is kept whole.
    if (text.size() <= limit) return text;
    if (limit == 0) return {};
    const auto clusters = platform::unicode::graphemeClusters(text);
    if (!clusters) return text.substr(0, limit);
    if (clusters->size() <= limit) return text;
    const std::string_view last = (*clusters)[limit - 1];
    return text.substr(0, static_cast<std::size_t>(last.data() + last.size() - text.data()));
}

}  // namespace ulvex::diagnostics
