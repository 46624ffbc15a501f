#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Textual IPv4 and IPv6 addresses, parsed and formatted by the system's own conversions.
namespace ulvex::platform::inet {

using IPv4Bytes = std::array<std::uint8_t, 4>;
using IPv6Bytes = std::array<std::uint8_t, 16>;

// The dotted-quad form the system accepts (four decimal pieces). Absent otherwise.
std::optional<IPv4Bytes> parseIPv4(std::string_view text);

struct IPv6Address {
    IPv6Bytes bytes{};
    // The scope zone after "%" ("en0" in "fe80::1%en0"); empty when none was given.
    std::string zone;

    bool operator==(const IPv6Address&) const = default;
};

// Any textual IPv6 form the system accepts, optionally followed by "%" and a zone. A zone is
// accepted only in the shape of an interface name or scope number (1 to 24 ASCII letters and
// digits), so it can never carry separators, white space or control characters.
std::optional<IPv6Address> parseIPv6(std::string_view text);

std::string formatIPv4(const IPv4Bytes& bytes);
// The canonical (compressed, lower-case) form of an address, without zone.
std::string formatIPv6(const IPv6Bytes& bytes);

}  // namespace ulvex::platform::inet
