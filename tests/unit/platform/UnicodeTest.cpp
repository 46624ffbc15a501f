#include "platform/unicode.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ulvex::platform::unicode
