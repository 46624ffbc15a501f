#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Small text forms every layer writes and reads: hex digits, decimal numbers, joined lists,
// trimmed ends. One copy of each, so that two readers of one record cannot disagree.
namespace ulvex::platform::text {

using Bytes = std::vector<std::uint8_t>;

// Hex digits are written in lower case unless a format (a fingerprint, an identifier) says
// otherwise.
enum class HexCase { lower, upper };

// Two hex digits a byte, `separator` between bytes ("00:1a:2b" for a MAC address).
std::string hex(std::span<const std::uint8_t> bytes, HexCase letters = HexCase::lower,
                std::string_view separator = {});
// The value of one hex digit of either case; absent for anything else.
std::optional<std::uint8_t> hexDigitValue(char c);
// The bytes of an even number of hex digits (either case, no separators); absent otherwise.
std::optional<Bytes> fromHex(std::string_view digits);
// At least one digit, all of them 0-9 or a-f.
bool isLowerHex(std::string_view text);

namespace detail {
std::optional<std::uint64_t> decimal(std::string_view digits, std::uint64_t maximum);
std::optional<std::int64_t> signedDecimal(std::string_view text, bool plusAllowed,
                                          std::int64_t minimum, std::int64_t maximum);
}  // namespace detail

// A non-empty run of ASCII digits and nothing else (no sign, no white space) whose value is at
// most `maximum`; leading zeros do not count. Absent otherwise, overflow included.
template <std::unsigned_integral T>
std::optional<T> decimal(std::string_view digits, T maximum = std::numeric_limits<T>::max()) {
    const auto value = detail::decimal(digits, maximum);
    if (!value) return std::nullopt;
    return static_cast<T>(*value);
}

// Whether a signed number may be written with a '+' ("+5"); a '-' is always read.
enum class PlusSign { refused, allowed };

// An optional sign and a non-empty run of ASCII digits, nothing else, within the bounds.
template <std::signed_integral T>
std::optional<T> signedDecimal(std::string_view text, PlusSign plus,
                               T minimum = std::numeric_limits<T>::min(),
                               T maximum = std::numeric_limits<T>::max()) {
    const auto value = detail::signedDecimal(text, plus == PlusSign::allowed, minimum, maximum);
    if (!value) return std::nullopt;
    return static_cast<T>(*value);
}

// The parts with `separator` between each two (none before the first or after the last).
std::string joined(std::span<const std::string> parts, std::string_view separator);
// The non-empty runs between separators ("MAC--A-" gives "MAC" and "A"); views into `text`.
std::vector<std::string_view> fields(std::string_view text, char separator);

// Spaces and tabs: the blanks of tool listings and of the helper's own one-line records.
inline constexpr std::string_view blanks = " \t";
// What the C library calls space: blanks, line ends, vertical tab and form feed.
inline constexpr std::string_view asciiWhiteSpace = " \t\n\v\f\r";

// `text` without the bytes of `set` at either end. For trimming by Unicode class (white space
// beyond ASCII, line ends), see unicode::trimmed.
std::string_view trimmed(std::string_view text, std::string_view set);

}  // namespace ulvex::platform::text
