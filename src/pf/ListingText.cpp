#include "pf/ListingText.h"

#include "platform/text.h"

namespace ulvex::pf {
std::string_view trimmedBlanks(std::string_view text) {
    return platform::text::trimmed(text, platform::text::blanks);
}

std::vector<std::string_view> listingLines(std::string_view listing) {
    std::vector<std::string_view> lines;
    for (;;) {
        auto at = listing.find('\n');
        if (auto line = trimmedBlanks(listing.substr(0, at)); !line.empty()) lines.push_back(line);
        if (at == std::string_view::npos) break;
        listing.remove_prefix(at + 1);
    }
    return lines;
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> result;
    std::size_t at = 0;
    while (at < line.size()) {
        auto start = line.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) break;
        auto end = line.find_first_of(" \t", start);
        if (end == std::string_view::npos) end = line.size();
        result.push_back(line.substr(start, end - start));
        at = end;
    }
    return result;
}

}  // namespace ulvex::pf
