#include "platform/encoding.h"

// Written out here rather than taken from the crypto library: the set-group-ID client needs
// these and nothing else of it, and every library it loads is start-up time on each call.
namespace ulvex::platform::encoding {
namespace {

constexpr std::string_view base64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view hexDigits = "0123456789abcdef";

// The value of one hex digit of either case, or -1.
int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string base64(const Bytes& bytes) {
    std::string out;
    out.reserve(4 * ((bytes.size() + 2) / 3));
    std::size_t at = 0;
    for (; at + 3 <= bytes.size(); at += 3) {
        const std::uint32_t group =
            (std::uint32_t{bytes[at]} << 16) | (std::uint32_t{bytes[at + 1]} << 8) | bytes[at + 2];
        out += base64Alphabet[(group >> 18) & 0x3f];
        out += base64Alphabet[(group >> 12) & 0x3f];
        out += base64Alphabet[(group >> 6) & 0x3f];
        out += base64Alphabet[group & 0x3f];
    }
    const std::size_t tail = bytes.size() - at;
    if (tail > 0) {
        std::uint32_t group = std::uint32_t{bytes[at]} << 16;
        if (tail == 2) group |= std::uint32_t{bytes[at + 1]} << 8;
        out += base64Alphabet[(group >> 18) & 0x3f];
        out += base64Alphabet[(group >> 12) & 0x3f];
        out += tail == 2 ? base64Alphabet[(group >> 6) & 0x3f] : '=';
        out += '=';
    }
    return out;
}

std::string hex(const Bytes& bytes) {
    std::string out;
    out.reserve(2 * bytes.size());
    for (std::uint8_t byte : bytes) {
        out += hexDigits[byte >> 4];
        out += hexDigits[byte & 0x0f];
    }
    return out;
}

std::optional<Bytes> fromHex(std::string_view digits) {
    if (digits.size() % 2 != 0) return std::nullopt;
    Bytes bytes;
    bytes.reserve(digits.size() / 2);
    for (std::size_t at = 0; at < digits.size(); at += 2) {
        const int high = digitValue(digits[at]);
        const int low = digitValue(digits[at + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

}  // namespace ulvex::platform::encoding
