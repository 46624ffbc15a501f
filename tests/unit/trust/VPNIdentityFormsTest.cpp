#include <gtest/gtest.h>

#include "support/SecurityFixtures.h"
#include "trust/VPNIdentityKeychain.h"

namespace ulvex {
namespace {

using namespace ulvex::testing;
namespace security = platform::security;

Bytes bytesOf(const security::SecretBytes& secret) {
    return Bytes(secret.view().begin(), secret.view().end());
}

Bytes head(const Bytes& bytes, std::size_t count) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(std::min(count, bytes.size())));
}

TEST(VPNIdentityForms, DERLengthsAtTheirEdges) {
    struct Case {
        std::uint8_t tag;
        std::size_t length;
        Bytes header;
    };
    const Case cases[] = {
        {0x04, 0, {0x04, 0x00}},
        {0x04, 127, {0x04, 0x7F}},
        {0x04, 128, {0x04, 0x81, 0x80}},
        {0x04, 200, {0x04, 0x81, 0xC8}},
        {0x04, 255, {0x04, 0x81, 0xFF}},
        {0x02, 256, {0x02, 0x82, 0x01, 0x00}},
        {0x30, 300, {0x30, 0x82, 0x01, 0x2C}},
        {0x30, 65535, {0x30, 0x82, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        Bytes content(c.length, 0x5A);
        Bytes element = bytesOf(trust::VPNIdentityKeychain::der(c.tag, content));
        ASSERT_EQ(element.size(), c.header.size() + c.length);
        EXPECT_EQ(head(element, c.header.size()), c.header);
        EXPECT_EQ(Bytes(element.begin() + static_cast<long>(c.header.size()), element.end()),
                  content);
    }
}

TEST(VPNIdentityForms, SEC1FromX963) {
    Bytes x963(97);
    x963[0] = 0x04;
    for (std::size_t i = 1; i < x963.size(); ++i)
        x963[i] = static_cast<std::uint8_t>(i);
    auto sec1 = trust::VPNIdentityKeychain::sec1ECPrivateKey(x963);
    ASSERT_TRUE(sec1);
    Bytes built = bytesOf(*sec1);
    ASSERT_EQ(built.size(), 121u);
    const Bytes prefix = {0x30, 0x77, 0x02, 0x01, 0x01, 0x04, 0x20};
    EXPECT_EQ(head(built, prefix.size()), prefix);
    EXPECT_EQ(Bytes(built.begin() + 7, built.begin() + 39), Bytes(x963.begin() + 65, x963.end()));
    const Bytes curve = {0xA0, 0x0A, 0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    EXPECT_EQ(Bytes(built.begin() + 39, built.begin() + 51), curve);
    const Bytes point = {0xA1, 0x44, 0x03, 0x42, 0x00};
    EXPECT_EQ(Bytes(built.begin() + 51, built.begin() + 56), point);
    EXPECT_EQ(Bytes(built.begin() + 56, built.end()), Bytes(x963.begin(), x963.begin() + 65));

    Bytes compressed = x963;
    compressed[0] = 0x02;
    Bytes p224(85, 0x01);
    p224[0] = 0x04;
    for (const Bytes& refused :
         {Bytes(x963.begin(), x963.end() - 1), compressed, p224, Bytes{0x04}, Bytes{}}) {
        EXPECT_FALSE(trust::VPNIdentityKeychain::sec1ECPrivateKey(refused)) << refused.size();
    }
}

// The forms the keychain is given are OpenSSL's own encodings of the same keys, byte for byte.
TEST(VPNIdentityForms, ExternalFormsMatchOpenSSL) {
    for (KeyKind kind : {KeyKind::rsa2048, KeyKind::p256, KeyKind::p384, KeyKind::p521,
                         KeyKind::p224, KeyKind::ed25519}) {
        SCOPED_TRACE(static_cast<int>(kind));
        const auto& identity = testIdentity(kind);
        auto decoded = trust::VPNIdentityKeychain::decode(makePKCS12({&identity}, "pass"), "pass");
        ASSERT_TRUE(decoded.has_value());
        auto form = trust::VPNIdentityKeychain::externalForm(decoded->privateKey);
        if (kind == KeyKind::p224 || kind == KeyKind::ed25519) {
            EXPECT_FALSE(form);
        } else {
            ASSERT_TRUE(form);
            EXPECT_EQ(bytesOf(*form), identity.keyDER);
        }
    }
}

}  // namespace
}  // namespace ulvex
