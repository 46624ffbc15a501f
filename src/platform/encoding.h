#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Bytes as base64 for people and JSON readers (hex digits are in platform/text.h).
namespace ulvex::platform::encoding {

using Bytes = std::vector<std::uint8_t>;

// Standard base64 with padding, on one line.
std::string base64(const Bytes& bytes);

}  // namespace ulvex::platform::encoding
