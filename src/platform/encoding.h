#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Bytes as text for people and JSON readers.
namespace ulvex::platform::encoding {

using Bytes = std::vector<std::uint8_t>;

// Standard base64 with padding, on one line.
std::string base64(const Bytes& bytes);
// Lower-case hex digits, two a byte, no separators.
std::string hex(const Bytes& bytes);
// The bytes of an even number of hex digits (either case, no separators); absent otherwise.
std::optional<Bytes> fromHex(std::string_view digits);

}  // namespace ulvex::platform::encoding
