// Any networksetup output, trimmed as the runner trims it before it becomes a reply or a message.
// Ill-formed UTF-8 is no text; a text loses white space and line ends at both ends and nothing
// else, and trimming it again changes nothing. Decoded as the runner decodes it, any output is a
// text, and a text stays as it was.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "platform/unicode.h"

namespace {

namespace unicode = ulvex::platform::unicode;
using ulvex::fuzz::require;

bool allTrimmable(std::string_view text) {
    const auto decoded = unicode::scalars(text);
    for (char32_t c : *decoded)
        if (!unicode::isWhiteSpace(c) && !unicode::isLineEnd(c)) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto output = ulvex::fuzz::textOf(data, size);
    const std::string replaced = unicode::decodedWithReplacement(output);
    require(unicode::scalars(replaced).has_value(), "decoding gives a text");
    require(!unicode::scalars(output) || replaced == output, "a text decodes to itself");
    const auto trimmed = unicode::trimmedWhiteSpaceAndLineEnds(output);
    const auto decoded = unicode::scalars(output);
    require(trimmed.has_value() == decoded.has_value(), "only ill-formed UTF-8 is no text");
    if (!trimmed) return 0;

    require(
        trimmed->empty() || (trimmed->data() >= output.data() &&
                             trimmed->data() + trimmed->size() <= output.data() + output.size()),
        "the trimmed text lies inside the output");
    const std::size_t begin = trimmed->empty() ? 0 : trimmed->data() - output.data();
    const std::size_t end = trimmed->empty() ? 0 : begin + trimmed->size();
    const auto lead = output.substr(0, begin);
    const auto tail = output.substr(end);
    require(unicode::scalars(lead) && unicode::scalars(tail), "the cuts fall between scalars");
    if (trimmed->empty()) {
        require(allTrimmable(output), "only a blank output trims to nothing");
    } else {
        require(allTrimmable(lead) && allTrimmable(tail), "only blanks are trimmed");
        const auto inner = *unicode::scalars(*trimmed);
        for (char32_t c : {inner.front(), inner.back()})
            require(!unicode::isWhiteSpace(c) && !unicode::isLineEnd(c),
                    "the trimmed text neither begins nor ends with a blank");
    }
    require(unicode::trimmedWhiteSpaceAndLineEnds(*trimmed) == trimmed, "trimming is idempotent");
    return 0;
}
