#pragma once

#include <string_view>
#include <vector>

// Pure: how the helper reads pf's listings and its own small text records.
namespace ulvex::pf {

// Spaces and tabs trimmed from both ends.
std::string_view trimmedBlanks(std::string_view text);
// Lines split at "\n", each trimmed of spaces and tabs, empty ones dropped.
std::vector<std::string_view> listingLines(std::string_view listing);
// The pieces between runs of spaces and tabs.
std::vector<std::string_view> words(std::string_view line);

}  // namespace ulvex::pf
