#include "platform/inet.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace ulvex::platform::inet {

namespace {

constexpr std::size_t maxZoneLength = 24;

bool isASCIIAlphanumeric(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// inet_pton reads a C string: an embedded NUL would hide whatever follows it.
bool hasNUL(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

}  // namespace

std::optional<IPv4Bytes> parseIPv4(std::string_view text) {
    if (hasNUL(text)) return std::nullopt;
    const std::string copy(text);
    in_addr address{};
    if (inet_pton(AF_INET, copy.c_str(), &address) != 1) return std::nullopt;
    IPv4Bytes bytes{};
    std::memcpy(bytes.data(), &address, bytes.size());
    return bytes;
}

std::optional<IPv6Address> parseIPv6(std::string_view text) {
    if (hasNUL(text)) return std::nullopt;
    std::string_view addressText = text;
    std::string zone;
    if (const auto percent = text.find('%'); percent != std::string_view::npos) {
        const std::string_view zoneText = text.substr(percent + 1);
        if (zoneText.empty() || zoneText.size() > maxZoneLength ||
            !std::all_of(zoneText.begin(), zoneText.end(), isASCIIAlphanumeric)) {
            return std::nullopt;
        }
        zone = std::string(zoneText);
        addressText = text.substr(0, percent);
    }
    const std::string copy(addressText);
    in6_addr address{};
    if (inet_pton(AF_INET6, copy.c_str(), &address) != 1) return std::nullopt;
    IPv6Address result;
    std::memcpy(result.bytes.data(), &address, result.bytes.size());
    result.zone = std::move(zone);
    return result;
}

std::string formatIPv4(const IPv4Bytes& bytes) {
    in_addr address{};
    std::memcpy(&address, bytes.data(), bytes.size());
    char buffer[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address, buffer, sizeof buffer) == nullptr) return {};
    return buffer;
}

std::string formatIPv6(const IPv6Bytes& bytes) {
    in6_addr address{};
    std::memcpy(&address, bytes.data(), bytes.size());
    char buffer[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET6, &address, buffer, sizeof buffer) == nullptr) return {};
    return buffer;
}

}  // namespace ulvex::platform::inet
