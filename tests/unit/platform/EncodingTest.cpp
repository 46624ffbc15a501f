#include "platform/encoding.h"
#include "platform/text.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cctype>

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

// The crypto library's coders as the oracle: every tail length, every byte value.
TEST(Encoding, AgreesWithTheCryptoLibrary) {
    for (std::size_t length = 0; length <= 300; ++length) {
        Bytes bytes(length);
        for (std::size_t i = 0; i < length; ++i)
            bytes[i] = static_cast<std::uint8_t>(i * 37 + length);
        SCOPED_TRACE(length);

        std::string expected(4 * ((length + 2) / 3) + 1, '\0');
        int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()),
                                      bytes.data(), static_cast<int>(length));
        expected.resize(static_cast<std::size_t>(written));
        EXPECT_EQ(base64(bytes), expected);

        std::string upper;
        if (length > 0) {
            upper.assign(2 * length + 1, '\0');
            std::size_t out = 0;
            ASSERT_EQ(
                OPENSSL_buf2hexstr_ex(upper.data(), upper.size(), &out, bytes.data(), length, '\0'),
                1);
            upper.resize(out - 1);
        }
        std::string lower = upper;
        for (auto& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(hex(bytes), lower);
        EXPECT_EQ(fromHex(upper), bytes);
    }
}

TEST(Encoding, FromHexRefusesWhatIsNotPairsOfDigits) {
    EXPECT_EQ(fromHex("0AfF"), (Bytes{0x0a, 0xff}));
    for (const char* text : {"0", "zz", "0x00", "00 11", "0:1", "-1", "0g", "g0", "+1"})
        EXPECT_FALSE(fromHex(text)) << text;
}

}  // namespace
}  // namespace ulvex::platform::encoding
