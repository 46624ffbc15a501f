#include "platform/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace ulvex::platform::unicode {
namespace {

TEST(UnicodeTrim, WhiteSpaceAndLineEndsGoFromBothEndsOnly) {
    struct Case {
        const char* text;
        std::optional<std::string_view> expected;
    };
    const Case cases[] = {
        {"  ** Error: foo\n", "** Error: foo"},
        {"\t\v\f\r\n a b \n", "a b"},
        {"\xc2\x85\xc2\xa0x\xe3\x80\x80", "x"},                // NEL, NBSP, ideographic space
        {"\xe2\x80\xa8 501 \xe2\x80\xa9\xe2\x80\xaf", "501"},  // separators, narrow NBSP
        {"a\xe2\x80\x83"
         "b",
         "a\xe2\x80\x83"
         "b"},  // an em space inside stays
        {" \n\t", ""},
        {"", ""},
        {"\xe2\x80\x8b"
         "x",
         "\xe2\x80\x8b"
         "x"},  // zero width space is a format character
        {" \xff ", std::nullopt},
        {"\xc0\xaf", std::nullopt},  // overlong "/"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(trimmedWhiteSpaceAndLineEnds(c.text), c.expected);
    }
}

// A caller names the class it trims: white space alone leaves the line ends.
TEST(UnicodeTrim, TheClassIsTheCallers) {
    EXPECT_EQ(trimmed("\xe3\x80\x80 a \t", isWhiteSpace), "a");
    EXPECT_EQ(trimmed("\n a \xe2\x80\xa8", isWhiteSpace), "\n a \xe2\x80\xa8");
    EXPECT_EQ(trimmed("\n a \n", isLineEnd), " a ");
    EXPECT_EQ(trimmed(" \xff", isWhiteSpace), std::nullopt);
}

TEST(UnicodeWellFormed, StrictUTF8Only) {
    struct Case {
        const char* what;
        std::string bytes;
        bool wellFormed;
    };
    const Case cases[] = {
        {"empty", "", true},
        {"ASCII with a NUL", std::string("a\0b", 3), true},
        {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
        {"the last scalar", "\xf4\x8f\xbf\xbf", true},
        {"overlong two-byte form", "\xc0\x80", false},
        {"overlong three-byte form", "\xe0\x80\xaf", false},
        {"a surrogate", "\xed\xa0\x80", false},
        {"past U+10FFFF", "\xf4\x90\x80\x80", false},
        {"truncated at the end", "ok\xe2\x82", false},
        {"a lone continuation byte", "\x80", false},
        {"a byte UTF-8 never uses", "\xfe", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(unicode::isWellFormed(c.bytes), c.wellFormed);
        EXPECT_EQ(unicode::scalars(c.bytes).has_value(), c.wellFormed);
    }
}

}  // namespace
}  // namespace ulvex::platform::unicode
