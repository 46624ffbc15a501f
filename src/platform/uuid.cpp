#include "platform/uuid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <span>
#include <utility>

#include "platform/text.h"

namespace ulvex::platform::uuid {

std::optional<std::string> randomUUIDString() {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        filled += static_cast<std::size_t>(got);
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    // 8-4-4-4-12 digits.
    constexpr std::pair<std::size_t, std::size_t> groups[] = {
        {0, 4}, {4, 2}, {6, 2}, {8, 2}, {10, 6}};
    const std::span<const std::uint8_t> all(bytes);
    std::string out;
    for (auto [from, count] : groups) {
        if (from > 0) out += '-';
        out += text::hex(all.subspan(from, count), text::HexCase::upper);
    }
    return out;
}

}  // namespace ulvex::platform::uuid
