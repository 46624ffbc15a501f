#include "platform/encoding.h"
#include "platform/text.h"

#include <gtest/gtest.h>

namespace ulvex::platform::encoding {
namespace {

using text::fromHex;
using text::hex;

TEST(Encoding, Base64AndHexOfEveryTailLength) {
    struct Case {
        Bytes bytes;
        std::string base64, hex;
    };
    const Case cases[] = {
        {{}, "", ""},
        {{0x00}, "AA==", "00"},
        {{0xff, 0x10}, "/xA=", "ff10"},
        {{'f', 'o', 'o'}, "Zm9v", "666f6f"},
        {{0xfb, 0xff, 0xbf, 0x01}, "+/+/AQ==", "fbffbf01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(base64(c.bytes), c.base64);
        EXPECT_EQ(hex(c.bytes), c.hex);
        EXPECT_EQ(fromHex(c.hex), c.bytes);
    }
}

TEST(Encoding, FromHexRefusesWhatIsNotPairsOfDigits) {
    EXPECT_EQ(fromHex("0AfF"), (Bytes{0x0a, 0xff}));
    for (const char* text : {"0", "zz", "0x00", "00 11", "0:1", "-1"})
        EXPECT_FALSE(fromHex(text)) << text;
}

}  // namespace
}  // namespace ulvex::platform::encoding
