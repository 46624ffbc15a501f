#include "platform/encoding.h"

// Written out here rather than taken from the crypto library: the set-group-ID client needs
// this and nothing else of it, and every library it loads is start-up time on each call.
namespace ulvex::platform::encoding {
namespace {

constexpr std::string_view base64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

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

}  // namespace ulvex::platform::encoding
