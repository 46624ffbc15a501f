#include "netconfig/Validators.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "netconfig/ArgumentRejections.h"
#include "platform/inet.h"
#include "platform/text.h"
#include "platform/unicode.h"
#include "service/UlvexHelperConstants.h"

namespace ulvex {

namespace unicode = platform::unicode;

namespace {

using unicode::isLineEnd;
using unicode::isWhiteSpace;

bool isASCIIDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isASCIIAlphanumeric(char c) {
    return isASCIIDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Splits at '.', keeping empty pieces.
std::vector<std::string_view> splitAtDots(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// A non-empty run of ASCII digits whose value is at most 255 (leading zeros do not count).
std::optional<std::uint32_t> octetValue(std::string_view piece) {
    return platform::text::decimal<std::uint32_t>(piece, 255);
}

// A whole decimal number with an optional sign, within the signed 64-bit range.
std::optional<std::int64_t> wholeNumber(std::string_view text) {
    return platform::text::signedDecimal<std::int64_t>(text, platform::text::PlusSign::allowed);
}

// Every character after the prefix is a number character: each of its scalars has a numeric
// type (a digit followed by a combining mark is not a number).
bool isNumberCharacter(std::string_view cluster) {
    const auto decoded = unicode::scalars(cluster);
    if (!decoded || decoded->empty()) return false;
    for (char32_t scalar : *decoded) {
        if (unicode::numericType(scalar) == unicode::NumericType::none) return false;
    }
    return true;
}

}  // namespace

namespace netconfig {

bool isValidBSDName(std::string_view name) {
    // Only single ASCII letters and digits count as characters here, so bytes and characters
    // coincide: any other byte (a mark, a line end, a space) fails the name.
    if (name.empty() || name.size() > 24) return false;
    for (char c : name) {
        if (!isASCIIAlphanumeric(c)) return false;
    }
    return true;
}

bool isValidTunnelInterfaceName(std::string_view name) {
    const auto characters = unicode::graphemeClusters(name);
    if (!characters || characters->size() > 16) return false;
    std::size_t prefixLength = 0;
    for (std::string_view prefix : {std::string_view("ipsec"), std::string_view("utun")}) {
        if (characters->size() < prefix.size()) continue;
        bool matches = true;
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            if ((*characters)[i] != prefix.substr(i, 1)) {
                matches = false;
                break;
            }
        }
        if (matches) {
            prefixLength = prefix.size();
            break;
        }
    }
    if (prefixLength == 0 || characters->size() == prefixLength) return false;
    for (std::size_t i = prefixLength; i < characters->size(); ++i) {
        if (!isNumberCharacter((*characters)[i])) return false;
    }
    return true;
}

bool isValidServiceName(std::string_view name) {
    if (name.empty()) return false;
    const auto characters = unicode::graphemeClusters(name);
    if (!characters || characters->size() > 64) return false;
    const auto decoded = unicode::scalars(name);
    if (!decoded) return false;
    for (char32_t c : *decoded) {
        const bool allowed = unicode::isLetterMarkOrNumber(c) || isWhiteSpace(c) || c == U'-' ||
                             c == U'_' || c == U'(' || c == U')' || c == U'.';
        if (!allowed) return false;
    }
    return true;
}

bool isValidIPv4(std::string_view text) {
    const auto trimmedText = unicode::trimmedWhiteSpaceAndLineEnds(text);
    if (!trimmedText) return false;
    const auto pieces = splitAtDots(*trimmedText);
    if (pieces.size() != 4) return false;
    for (std::string_view piece : pieces) {
        if (!octetValue(piece)) return false;
        if (piece.size() > 1 && piece.front() == '0') return false;
    }
    return true;
}

bool isValidIPv4SubnetMask(std::string_view text) {
    const auto trimmedText = unicode::trimmedWhiteSpaceAndLineEnds(text);
    if (!trimmedText) return false;
    if (const auto prefixLength = wholeNumber(*trimmedText)) {
        if (*prefixLength >= 0 && *prefixLength <= 32) return true;
    }
    const auto pieces = splitAtDots(*trimmedText);
    if (pieces.size() != 4) return false;
    std::uint32_t mask = 0;
    for (std::string_view piece : pieces) {
        const auto value = octetValue(piece);
        if (!value) return false;
        mask = (mask << 8) | *value;
    }
    return mask == 0 || ((mask - 1) | mask) == 0xFFFFFFFFu;
}

std::string dottedIPv4SubnetMask(std::string_view validMask) {
    const auto trimmedText = unicode::trimmedWhiteSpaceAndLineEnds(validMask);
    const auto prefixLength = trimmedText ? wholeNumber(*trimmedText) : std::nullopt;
    if (!prefixLength || *prefixLength < 0 || *prefixLength > 32) return std::string(validMask);
    const std::uint32_t mask =
        *prefixLength == 0 ? 0 : ~std::uint32_t{0} << (32 - static_cast<int>(*prefixLength));
    return std::to_string(mask >> 24) + "." + std::to_string((mask >> 16) & 0xff) + "." +
           std::to_string((mask >> 8) & 0xff) + "." + std::to_string(mask & 0xff);
}

bool isValidIPv6(std::string_view text) {
    const auto trimmedText = unicode::trimmedWhiteSpaceAndLineEnds(text);
    if (!trimmedText) return false;
    return platform::inet::parseIPv6(*trimmedText).has_value();
}

bool isValidSSID(std::string_view ssid) {
    if (ssid.empty() || ssid.size() > 32) return false;
    const auto decoded = unicode::scalars(ssid);
    if (!decoded) return false;
    for (char32_t c : *decoded) {
        if (unicode::isControl(c)) return false;
    }
    return true;
}

std::optional<std::string> validateServiceOrderList(const std::vector<std::string>& names) {
    if (names.empty()) return "Service order list is empty";
    if (names.size() > 64) {
        return "Service order list too long (" + std::to_string(names.size()) + " > 64)";
    }
    constexpr const char* controlCharacters = "Service name contains control characters";
    for (const std::string& name : names) {
        const auto withoutWhiteSpace = unicode::trimmed(name, isWhiteSpace);
        // Bytes that are not UTF-8 cannot name a service; they are refused like control bytes.
        if (!withoutWhiteSpace) return controlCharacters;
        if (withoutWhiteSpace->empty()) return "Service order list contains an empty name";
        const auto characters = unicode::graphemeClusters(name);
        if (!characters) return controlCharacters;
        if (characters->size() > 128) {
            return "Service name too long (" + std::to_string(characters->size()) + " chars)";
        }
        const auto decoded = unicode::scalars(name);
        if (!decoded) return controlCharacters;
        for (char32_t c : *decoded) {
            if (unicode::isControl(c) || isLineEnd(c)) return controlCharacters;
        }
    }
    return std::nullopt;
}

std::optional<std::string> rejectionForInterfaceMTU(std::int64_t mtu, std::int64_t deviceMin,
                                                    std::int64_t deviceMax) {
    if (deviceMax < deviceMin) {
        return "Device reported an impossible MTU range " + std::to_string(deviceMin) + "\u2026" +
               std::to_string(deviceMax);
    }
    const std::int64_t floor = std::max(deviceMin, UlvexHelperConstants::interfaceMTUFloor);
    if (mtu < floor) {
        return "MTU " + std::to_string(mtu) + " is below the " + std::to_string(floor) +
               "-byte floor for this device";
    }
    if (mtu > deviceMax) {
        return "MTU " + std::to_string(mtu) + " is above this device's maximum of " +
               std::to_string(deviceMax);
    }
    return std::nullopt;
}

}  // namespace netconfig

}  // namespace ulvex
