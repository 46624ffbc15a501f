#include "platform/text.h"

namespace ulvex::platform::text {

std::string hex(std::span<const std::uint8_t> bytes, HexCase letters, std::string_view separator) {
    const char* digits = letters == HexCase::upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * (2 + separator.size()));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += separator;
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

std::optional<std::uint8_t> hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

std::optional<Bytes> fromHex(std::string_view digits) {
    if (digits.size() % 2 != 0) return std::nullopt;
    Bytes bytes(digits.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto high = hexDigitValue(digits[2 * i]);
        const auto low = hexDigitValue(digits[2 * i + 1]);
        if (!high || !low) return std::nullopt;
        bytes[i] = static_cast<std::uint8_t>(*high << 4 | *low);
    }
    return bytes;
}

bool isLowerHex(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

namespace detail {

std::optional<std::uint64_t> decimal(std::string_view digits, std::uint64_t maximum) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (maximum - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::int64_t> signedDecimal(std::string_view text, bool plusAllowed,
                                          std::int64_t minimum, std::int64_t maximum) {
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || (plusAllowed && text.front() == '+'))) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // The magnitude of the most negative number is one more than the largest one.
    const std::uint64_t limit = negative ? std::uint64_t(0) - static_cast<std::uint64_t>(minimum)
                                         : static_cast<std::uint64_t>(maximum);
    if (negative ? minimum > 0 : maximum < 0) return std::nullopt;
    const auto magnitude = decimal(text, limit);
    if (!magnitude) return std::nullopt;
    const std::int64_t value = negative ? static_cast<std::int64_t>(std::uint64_t(0) - *magnitude)
                                        : static_cast<std::int64_t>(*magnitude);
    if (value < minimum || value > maximum) return std::nullopt;
    return value;
}

}  // namespace detail

std::string joined(std::span<const std::string> parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

std::vector<std::string_view> fields(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string_view trimmed(std::string_view text, std::string_view set) {
    const auto first = text.find_first_not_of(set);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(set);
    return text.substr(first, last - first + 1);
}

}  // namespace ulvex::platform::text
