#include "diagnostics/GatewayPingMedian.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "platform/unicode.h"

namespace ulvex::diagnostics {
namespace {

namespace unicode = platform::unicode;

// Lines split at every line break (LF, VT, FF, CR, NEL, U+2028, U+2029; CR LF is one break),
// empty lines dropped. In UTF-8 the byte C2 only ever leads a sequence, so C2 85 is a NEL and
// E2 80 A8/A9 the two separators wherever they appear.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> found;
    std::size_t start = 0;
    std::size_t i = 0;
    auto cut = [&](std::size_t breakLength) {
        if (i > start) found.push_back(text.substr(start, i - start));
        i += breakLength;
        start = i;
    };
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r') {
            cut(i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1);
        } else if (c == '\n' || c == '\v' || c == '\f') {
            cut(1);
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) == 0x85) {
            cut(2);
        } else if (c == 0xE2 && i + 2 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            cut(3);
        } else {
            ++i;
        }
    }
    if (i > start) found.push_back(text.substr(start, i - start));
    return found;
}

// A character counts as numeric by its first scalar, as the client's character properties do.
bool isNumericCharacter(std::string_view cluster) {
    const auto decoded = unicode::scalars(cluster);
    return decoded && !decoded->empty() &&
           unicode::numericType(decoded->front()) != unicode::NumericType::none;
}

// The value of "12.345": ASCII digits with at most one dot and at least one digit.
std::optional<double> decimalValue(std::string_view run) {
    bool digit = false;
    int dots = 0;
    for (char c : run) {
        if (c == '.') {
            ++dots;
        } else if (c >= '0' && c <= '9') {
            digit = true;
        } else {
            return std::nullopt;  // a numeric character the decimal parser does not read
        }
    }
    if (!digit || dots > 1) return std::nullopt;
    std::string text(run);
    if (text.back() == '.') text.pop_back();  // "12." reads as 12
    if (text.front() == '.') text.insert(text.begin(), '0');
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> replyMillis(std::string_view line) {
    constexpr std::string_view marker = "time=";
    const std::size_t at = line.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view rest = line.substr(at + marker.size());
    const auto clusters = unicode::graphemeClusters(rest);
    if (!clusters) return std::nullopt;
    std::size_t runLength = 0;
    for (std::string_view cluster : *clusters) {
        if (cluster != "." && !isNumericCharacter(cluster)) break;
        runLength += cluster.size();
    }
    return decimalValue(rest.substr(0, runLength));
}

}  // namespace

std::optional<double> parseGatewayPingMedianMillis(std::string_view output, bool discardCold) {
    std::vector<double> values;
    for (std::string_view line : lines(output)) {
        if (auto value = replyMillis(line)) values.push_back(*value);
    }
    if (discardCold && values.size() >= 2) values.erase(values.begin());
    if (values.empty()) return std::nullopt;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    if (n % 2 == 1) return values[n / 2];
    // Halved before they are added: the sum of two huge times would overflow to infinity.
    return values[n / 2 - 1] / 2 + values[n / 2] / 2;
}

}  // namespace ulvex::diagnostics
