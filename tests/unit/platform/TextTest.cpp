#include "platform/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "platform/uuid.h"

namespace ulvex::platform::text {
namespace {

TEST(Text, HexInEitherCaseWithAndWithoutSeparators) {
    const Bytes bytes{0x00, 0x1a, 0xff, 0xb0};
    EXPECT_EQ(hex(bytes), "001affb0");
    EXPECT_EQ(hex(bytes, HexCase::upper), "001AFFB0");
    EXPECT_EQ(hex(bytes, HexCase::lower, ":"), "00:1a:ff:b0");
    EXPECT_EQ(hex(Bytes{}, HexCase::lower, ":"), "");
    EXPECT_EQ(hex(Bytes{0x7f}, HexCase::lower, ":"), "7f");
}

TEST(Text, HexDigitsReadBack) {
    EXPECT_EQ(fromHex("001AffB0"), (Bytes{0x00, 0x1a, 0xff, 0xb0}));
    EXPECT_EQ(fromHex(""), Bytes{});
    for (const char* refused : {"0", "0g", "g0", " 00", "00 ", "+1", "0x00"})
        EXPECT_FALSE(fromHex(refused)) << refused;
    EXPECT_EQ(hexDigitValue('F'), 15);
    EXPECT_FALSE(hexDigitValue('/'));
    EXPECT_FALSE(hexDigitValue(':'));
    EXPECT_FALSE(hexDigitValue('G'));
    EXPECT_TRUE(isLowerHex("09af"));
    for (const char* refused : {"", "09aF", "09ag", "0 9"})
        EXPECT_FALSE(isLowerHex(refused)) << refused;
}

TEST(Text, UnsignedDecimalsAreDigitsOnlyWithinTheBound) {
    struct Case {
        const char* text;
        std::uint64_t maximum;
        std::optional<std::uint64_t> value;
    };
    constexpr auto top = std::numeric_limits<std::uint64_t>::max();
    const Case cases[] = {
        {"0", 255, 0},
        {"255", 255, 255},
        {"0000255", 255, 255},  // leading zeros do not count
        {"256", 255, std::nullopt},
        {"", 255, std::nullopt},
        {"+1", 255, std::nullopt},
        {"-0", 255, std::nullopt},
        {" 1", 255, std::nullopt},
        {"1 ", 255, std::nullopt},
        {"1\n", 255, std::nullopt},
        {"1a", 255, std::nullopt},
        {"18446744073709551615", top, top},
        {"18446744073709551616", top, std::nullopt},  // one past: no wrap
        {"99999999999999999999999", top, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decimal<std::uint64_t>(c.text, c.maximum), c.value);
    }
    EXPECT_EQ(decimal<std::uint32_t>("4294967295"), std::uint32_t{4294967295u});
    EXPECT_FALSE(decimal<std::uint32_t>("4294967296"));
    EXPECT_FALSE(decimal<std::uint8_t>("256"));
}

TEST(Text, SignedDecimalsTakeASignWhereAllowed) {
    struct Case {
        const char* text;
        PlusSign plus;
        std::optional<std::int64_t> value;
    };
    const Case cases[] = {
        {"-9223372036854775808", PlusSign::refused, std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775807", PlusSign::refused, std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775809", PlusSign::refused, std::nullopt},
        {"9223372036854775808", PlusSign::refused, std::nullopt},
        {"+5", PlusSign::refused, std::nullopt},
        {"+5", PlusSign::allowed, 5},
        {"-5", PlusSign::refused, -5},
        {"-0", PlusSign::refused, 0},
        {"-", PlusSign::allowed, std::nullopt},
        {"+", PlusSign::allowed, std::nullopt},
        {"+-5", PlusSign::allowed, std::nullopt},
        {"--5", PlusSign::allowed, std::nullopt},
        {" 5", PlusSign::allowed, std::nullopt},
        {"5ms", PlusSign::allowed, std::nullopt},
        {"", PlusSign::allowed, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(signedDecimal<std::int64_t>(c.text, c.plus), c.value);
    }
    EXPECT_EQ(signedDecimal<int>("-2147483648", PlusSign::refused), -2147483647 - 1);
    EXPECT_FALSE(signedDecimal<int>("2147483648", PlusSign::refused));
    // Bounds of the caller's own: at least one second.
    EXPECT_FALSE(signedDecimal<long long>("0", PlusSign::allowed, 1));
    EXPECT_FALSE(signedDecimal<long long>("-3", PlusSign::allowed, 1));
    EXPECT_EQ(signedDecimal<long long>("3", PlusSign::allowed, 1), 3);
    EXPECT_FALSE(signedDecimal<int>("-3", PlusSign::allowed, -2, 2));
}

TEST(Text, JoinedPutsTheSeparatorBetweenEachTwo) {
    EXPECT_EQ(joined({}, ", "), "");
    EXPECT_EQ(joined(std::vector<std::string>{"a"}, ", "), "a");
    EXPECT_EQ(joined(std::vector<std::string>{"a", "b", "c"}, "; "), "a; b; c");
    EXPECT_EQ(joined(std::vector<std::string>{"", "b", ""}, ","), ",b,");
}

TEST(Text, FieldsAreTheNonEmptyRunsBetweenSeparators) {
    using Views = std::vector<std::string_view>;
    EXPECT_EQ(fields("MAC-QCA7500-2.10.0.32-00", '-'),
              (Views{"MAC", "QCA7500", "2.10.0.32", "00"}));
    EXPECT_EQ(fields("--a--b-", '-'), (Views{"a", "b"}));
    EXPECT_EQ(fields("", '-'), Views{});
    EXPECT_EQ(fields("plain", '-'), Views{"plain"});
}

TEST(Text, TrimmedTakesOnlyTheSetFromTheEnds) {
    EXPECT_EQ(trimmed(" \t a b\t ", blanks), "a b");
    EXPECT_EQ(trimmed(" \t ", blanks), "");
    EXPECT_EQ(trimmed("", blanks), "");
    EXPECT_EQ(trimmed("\na\n", blanks), "\na\n");  // line ends are not blanks
    EXPECT_EQ(trimmed("\v 12\r\n", asciiWhiteSpace), "12");
    EXPECT_EQ(trimmed("  x  ", " "), "x");
}

TEST(Uuid, RandomUUIDsAreUpperCaseVersion4) {
    const auto uuid = uuid::randomUUIDString();
    ASSERT_TRUE(uuid);
    ASSERT_EQ(uuid->size(), 36u);
    for (std::size_t dash : {8u, 13u, 18u, 23u})
        EXPECT_EQ((*uuid)[dash], '-') << *uuid;
    EXPECT_EQ((*uuid)[14], '4') << *uuid;
    EXPECT_NE(std::string("89AB").find((*uuid)[19]), std::string::npos) << *uuid;
    EXPECT_EQ(uuid->find_first_not_of("0123456789ABCDEF-"), std::string::npos) << *uuid;
}

}  // namespace
}  // namespace ulvex::platform::text
