#include "platform/security.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <chrono>
#include <fstream>

#include "support/SecurityFixtures.h"
#include "support/SimulatedMac.h"

namespace ulvex::platform::security {
namespace {

using ulvex::testing::KeyKind;
using ulvex::testing::makePKCS12;
using ulvex::testing::testIdentity;

Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

TEST(SecurityCertificate, ExactlyOneDERCertificate) {
    const Bytes der = testIdentity(KeyKind::p256).certificateDER;
    Bytes trailing = der;
    trailing.push_back(0);
    Bytes twice = der;
    twice.insert(twice.end(), der.begin(), der.end());
    struct Case {
        const char* name;
        Bytes bytes;
        bool accepted;
    };
    const Case cases[] = {
        {"DER", der, true},
        {"empty", {}, false},
        {"PEM text", bytesOf(testIdentity(KeyKind::p256).certificatePEM), false},
        {"a byte after it", trailing, false},
        {"two certificates", twice, false},
        {"truncated", Bytes(der.begin(), der.end() - 1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto certificate = Certificate::createWithData(c.bytes);
        EXPECT_EQ(certificate.has_value(), c.accepted);
        if (certificate) {
            EXPECT_EQ(certificate->data(), der);
        }
    }
}

// Every key kind the tests use: type and size as the framework reports them, the identity's
// certificate and key carry the same application label, and the exported form is the one the
// framework gives (PKCS#1 for RSA, 04 || X || Y || K for elliptic curves).
TEST(SecurityPKCS12, ImportsEachKeyKindToMemory) {
    struct Case {
        KeyKind kind;
        KeyType type;
        int bits;
    };
    const Case cases[] = {
        {KeyKind::rsa2048, KeyType::rsa, 2048},
        {KeyKind::p256, KeyType::ecSECPrimeRandom, 256},
        {KeyKind::p384, KeyType::ecSECPrimeRandom, 384},
        {KeyKind::p521, KeyType::ecSECPrimeRandom, 521},
        {KeyKind::p224, KeyType::ecSECPrimeRandom, 224},
        {KeyKind::ed25519, KeyType::other, 256},
        // Prime-field curves the framework does not have, whatever their width.
        {KeyKind::secp256k1, KeyType::other, 256},
        {KeyKind::brainpoolP256r1, KeyType::other, 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        const auto& identity = testIdentity(c.kind);
        auto imported = importPKCS12ToMemory(makePKCS12({&identity}, "secret"), "secret");
        ASSERT_EQ(statusOf(imported), errSecSuccess);
        ASSERT_EQ(imported->size(), 1u);
        const auto& item = imported->front();
        ASSERT_TRUE(item.identity);
        EXPECT_EQ(item.label, "test identity");
        auto certificate = item.identity->copyCertificate();
        auto key = item.identity->copyPrivateKey();
        ASSERT_EQ(statusOf(certificate), errSecSuccess);
        ASSERT_EQ(statusOf(key), errSecSuccess);
        EXPECT_EQ(certificate->data(), identity.certificateDER);

        auto attributes = key->attributes();
        ASSERT_TRUE(attributes);
        EXPECT_EQ(attributes->keyClass, KeyClass::privateKey);
        EXPECT_EQ(attributes->keyType, c.type);
        EXPECT_EQ(attributes->keySizeInBits, c.bits);
        auto publicKey = certificate->copyKey();
        ASSERT_TRUE(publicKey);
        EXPECT_EQ(publicKey->attributes()->keyClass, KeyClass::publicKey);
        EXPECT_EQ(publicKey->attributes()->applicationLabel, attributes->applicationLabel);
        EXPECT_EQ(attributes->applicationLabel.size(), 20u);

        auto exported = key->externalRepresentation();
        if (c.type == KeyType::rsa) {
            ASSERT_TRUE(exported);
            EXPECT_EQ(Bytes(exported->view().begin(), exported->view().end()), identity.keyDER);
        } else if (c.type == KeyType::ecSECPrimeRandom) {
            ASSERT_TRUE(exported);
            std::size_t n = (static_cast<std::size_t>(c.bits) + 7) / 8;
            ASSERT_EQ(exported->size(), 1 + 3 * n);
            EXPECT_EQ((*exported)[0], 0x04);
            // The label is the SHA-1 of the public part, 04 || X || Y.
            EXPECT_EQ(sha1Digest(exported->view().first(1 + 2 * n)), attributes->applicationLabel);
        } else {
            EXPECT_FALSE(exported);
        }
    }
}

TEST(SecurityPKCS12, RSALabelIsTheDigestOfThePKCS1PublicKey) {
    const auto& identity = testIdentity(KeyKind::rsa2048);
    auto certificate = Certificate::createWithData(identity.certificateDER);
    ASSERT_TRUE(certificate);
    const unsigned char* cursor = identity.certificateDER.data();
    std::unique_ptr<X509, void (*)(X509*)> parsed(
        d2i_X509(nullptr, &cursor, static_cast<long>(identity.certificateDER.size())), X509_free);
    unsigned char* der = nullptr;
    int length = i2d_PublicKey(X509_get0_pubkey(parsed.get()), &der);
    ASSERT_GT(length, 0);
    Bytes expected(SHA_DIGEST_LENGTH);
    SHA1(der, static_cast<std::size_t>(length), expected.data());
    OPENSSL_free(der);
    EXPECT_EQ(certificate->copyKey()->attributes()->applicationLabel, expected);
}

TEST(SecurityPKCS12, RefusalsCarryTheFrameworksStatus) {
    const auto& first = testIdentity(KeyKind::p256, 0);
    const auto& second = testIdentity(KeyKind::p256, 1);
    Bytes blob = makePKCS12({&first}, "right");
    EXPECT_EQ(statusOf(importPKCS12ToMemory(blob, "wrong")), errSecAuthFailed);
    EXPECT_EQ(statusOf(importPKCS12ToMemory(blob, "")), errSecAuthFailed);
    EXPECT_EQ(statusOf(importPKCS12ToMemory(bytesOf("not a PKCS#12 blob"), "right")), errSecDecode);
    EXPECT_EQ(statusOf(importPKCS12ToMemory({}, "right")), errSecParam);

    // Without an integrity check only the bags tell a wrong passphrase; with one that passed, a
    // bag that does not open is not the passphrase's fault.
    EXPECT_EQ(statusOf(importPKCS12ToMemory(
                  makePKCS12({&first}, "right", {},
                             {.bagPassphrase = std::nullopt, .integrityCheck = false}),
                  "wrong")),
              errSecAuthFailed);
    EXPECT_EQ(statusOf(importPKCS12ToMemory(
                  makePKCS12({&first}, "right", {},
                             {.bagPassphrase = std::nullopt, .integrityCheck = false}),
                  "right")),
              errSecSuccess);
    EXPECT_EQ(statusOf(importPKCS12ToMemory(
                  makePKCS12({&first}, "right", {}, {.bagPassphrase = "other"}), "right")),
              errSecDecode);

    // An empty passphrase is a passphrase like any other.
    EXPECT_EQ(statusOf(importPKCS12ToMemory(makePKCS12({&first}, ""), "")), errSecSuccess);

    // Two identities, and a CA certificate that belongs to neither key: it is their chain.
    auto two = importPKCS12ToMemory(
        makePKCS12({&first, &second}, "right", {testIdentity(KeyKind::p384).certificateDER}),
        "right");
    ASSERT_EQ(statusOf(two), errSecSuccess);
    ASSERT_EQ(two->size(), 2u);
    for (const auto& item : *two) {
        ASSERT_TRUE(item.identity);
        ASSERT_EQ(item.certChain.size(), 1u);
        EXPECT_EQ(item.certChain[0].data(), testIdentity(KeyKind::p384).certificateDER);
    }
    EXPECT_EQ(two->at(1).identity->copyCertificate()->data(), second.certificateDER);
}

// A blob asking for more iterations than the bound, in any one place, is refused as
// undecodable before anything is derived: at 2^31-1 each derivation would take minutes.
TEST(SecurityPKCS12, WorkAboveTheBoundIsRefusedBeforeAnyDerivation) {
    using ulvex::testing::IterationSite;
    using ulvex::testing::withIterations;
    const auto& identity = testIdentity(KeyKind::p256);
    const Bytes modern = makePKCS12({&identity}, "right");  // PBES2 with PBKDF2
    const Bytes unchecked = makePKCS12({&identity}, "right", {},
                                       {.bagPassphrase = std::nullopt, .integrityCheck = false});
    std::string why;
    auto legacy = ulvex::testing::legacyPKCS12(identity, "right", why);  // PKCS#12 PBE
    // Five keys, each at the bound: together past the budget of four million.
    std::vector<const ulvex::testing::TestIdentity*> five;
    for (int i = 0; i < 5; ++i)
        five.push_back(&testIdentity(KeyKind::p256, i));
    const Bytes fiveKeys = makePKCS12(five, "right");
    struct Case {
        const char* name;
        const Bytes* blob;
        IterationSite site;
        std::int64_t iterations;
        std::string refusal = "";  // empty: the count is named
    };
    const std::int64_t huge = 2147483647;
    std::vector<Case> cases = {
        {"MAC", &modern, IterationSite::mac, huge},
        {"key bag", &modern, IterationSite::keyBag, huge},
        {"certificate safe", &modern, IterationSite::certificateSafe, huge},
        {"key bag, no MAC", &unchecked, IterationSite::keyBag, huge},
        {"certificate safe, no MAC", &unchecked, IterationSite::certificateSafe, huge},
        {"one past the bound", &modern, IterationSite::keyBag, maxPKCS12Iterations + 1},
        {"five keys at the bound", &fiveKeys, IterationSite::keyBag, maxPKCS12Iterations,
         "its iteration counts add up to more than 4000000"},
    };
    if (legacy) {
        cases.push_back({"legacy key bag", &*legacy, IterationSite::keyBag, huge});
        cases.push_back(
            {"legacy certificate safe", &*legacy, IterationSite::certificateSafe, huge});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes blob = withIterations(*c.blob, c.site, c.iterations);
        std::string refusal;
        auto started = std::chrono::steady_clock::now();
        auto imported = importPKCS12ToMemory(blob, "right", &refusal);
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(statusOf(imported), errSecDecode);
        EXPECT_EQ(refusal, !c.refusal.empty()
                               ? c.refusal
                               : "an iteration count of " + std::to_string(c.iterations) +
                                     " is above the bound of 1000000");
        EXPECT_LT(took, std::chrono::seconds(1));
    }
    // Within the bound the rewritten count is only a broken MAC or a bag that no longer opens.
    EXPECT_EQ(
        statusOf(importPKCS12ToMemory(withIterations(modern, IterationSite::mac, 4096), "right")),
        errSecAuthFailed);
    if (!legacy) GTEST_SKIP() << "the PKCS#12 PBE cases need a legacy export: " << why;
}

// Key bags out of sight of the first reading, inside a safe-contents bag or inside the encrypted
// safe, open like any other, and ask for no more work than one in plain view: a count above the
// bound is refused before its derivation, and the budget covers the whole file, read before and
// after the decryption.
TEST(SecurityPKCS12, KeyBagsNestedOrEncryptedAreBoundedToo) {
    using ulvex::testing::KeyPlace;
    const auto& identity = testIdentity(KeyKind::p256);
    std::vector<const ulvex::testing::TestIdentity*> four;
    for (int i = 0; i < 4; ++i)
        four.push_back(&testIdentity(KeyKind::p256, i));
    const std::string overTheBound = "an iteration count of 1000001 is above the bound of 1000000";
    // The MAC and the certificate safe take 2048 each: four keys at the bound pass the budget.
    const std::string overTheBudget = "its iteration counts add up to more than 4000000";
    struct Case {
        const char* name;
        KeyPlace place;
        std::vector<const ulvex::testing::TestIdentity*> identities;
        std::optional<std::int64_t> keyBagIterations;
        std::string refusal;  // empty: imported
    };
    const Case cases[] = {
        {"nested, as made", KeyPlace::nestedSafeContents, {&identity}, std::nullopt, ""},
        {"encrypted safe, as made", KeyPlace::encryptedSafe, {&identity}, std::nullopt, ""},
        {"nested, one past the bound",
         KeyPlace::nestedSafeContents,
         {&identity},
         maxPKCS12Iterations + 1,
         overTheBound},
        {"encrypted safe, one past the bound",
         KeyPlace::encryptedSafe,
         {&identity},
         maxPKCS12Iterations + 1,
         overTheBound},
        {"plain safe, four at the bound", KeyPlace::plainSafe, four, maxPKCS12Iterations,
         overTheBudget},
        {"nested, four at the bound", KeyPlace::nestedSafeContents, four, maxPKCS12Iterations,
         overTheBudget},
        {"encrypted safe, four at the bound", KeyPlace::encryptedSafe, four, maxPKCS12Iterations,
         overTheBudget},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes blob =
            makePKCS12(c.identities, "right", {},
                       {.keyPlace = c.place, .keyBagIterations = c.keyBagIterations});
        std::string refusal;
        auto started = std::chrono::steady_clock::now();
        auto imported = importPKCS12ToMemory(blob, "right", &refusal);
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(refusal, c.refusal);
        if (c.refusal.empty()) {
            ASSERT_EQ(statusOf(imported), errSecSuccess);
            ASSERT_EQ(imported->size(), 1u);
            ASSERT_TRUE(imported->at(0).identity);
            EXPECT_EQ(imported->at(0).identity->copyCertificate()->data(), identity.certificateDER);
        } else {
            EXPECT_EQ(statusOf(imported), errSecDecode);
            EXPECT_LT(took, std::chrono::seconds(1));
        }
    }
}

// The passphrase's copy lives in secret bytes: wiped, and seen wiped, when it is let go.
TEST(SecurityPKCS12, ThePassphraseCopyIsWipedWhenLetGo) {
    const std::string passphrase = "a passphrase of 33 bytes, no less";
    ASSERT_EQ(passphrase.size(), 33u);
    const Bytes blob = makePKCS12({&testIdentity(KeyKind::p256)}, passphrase);
    std::vector<Bytes> released;
    {
        auto observer =
            testing::scopedSecretReleaseObserver([&](const std::uint8_t* data, std::size_t n) {
                released.emplace_back(data, data + n);
            });
        EXPECT_EQ(statusOf(importPKCS12ToMemory(blob, passphrase)), errSecSuccess);
        EXPECT_EQ(statusOf(importPKCS12ToMemory(blob, "wrong")), errSecAuthFailed);
    }
    std::size_t copies = 0;
    for (const auto& contents : released) {
        EXPECT_EQ(contents, Bytes(contents.size(), 0));
        if (contents.size() == passphrase.size() + 1) ++copies;
    }
    EXPECT_EQ(copies, 1u);  // the right one; "wrong" had its own size
}

TEST(SecuritySecretBytes, OverwrittenBeforeTheyAreFreed) {
    std::vector<std::pair<const std::uint8_t*, Bytes>> released;
    const std::uint8_t secret[] = {1, 2, 3, 4, 5};
    const std::uint8_t* first = nullptr;
    {
        auto observer =
            testing::scopedSecretReleaseObserver([&](const std::uint8_t* data, std::size_t n) {
                released.emplace_back(data, Bytes(data, data + n));
            });
        SecretBytes bytes(secret, sizeof secret);
        first = bytes.data();
        SecretBytes moved = std::move(bytes);
        EXPECT_TRUE(bytes.empty());
        EXPECT_EQ(moved.data(), first);
        SecretBytes other(secret, 3);
        const std::uint8_t* second = other.data();
        other.clear();
        EXPECT_TRUE(other.empty());
        ASSERT_EQ(released.size(), 1u);
        EXPECT_EQ(released[0].first, second);
        // The observer goes last: it sees `moved` and `other` let go.
    }
    ASSERT_EQ(released.size(), 2u);
    EXPECT_EQ(released[1].first, first);
    for (const auto& [data, contents] : released)
        EXPECT_EQ(contents, Bytes(contents.size(), 0));

    std::string passphrase = "a long passphrase that is not in the small buffer";
    cleanse(passphrase);
    EXPECT_TRUE(passphrase.empty());
}

// Assigned over, secret bytes let go of what they held, wiped. A text or bytes that once held a
// longer secret is wiped over its whole buffer, not only its current length.
TEST(SecuritySecretBytes, AssignedOverAndShortenedSecretsAreWipedWhole) {
    std::vector<std::pair<const std::uint8_t*, Bytes>> released;
    const std::uint8_t older[] = {9, 9, 9, 9}, newer[] = {7, 7};
    {
        auto observer =
            testing::scopedSecretReleaseObserver([&](const std::uint8_t* data, std::size_t n) {
                released.emplace_back(data, Bytes(data, data + n));
            });
        SecretBytes held(older, sizeof older);
        const std::uint8_t* first = held.data();
        SecretBytes replacement(newer, sizeof newer);
        const std::uint8_t* second = replacement.data();
        held = std::move(replacement);
        EXPECT_EQ(held.data(), second);
        ASSERT_EQ(released.size(), 1u) << "what it held is let go at the assignment";
        EXPECT_EQ(released[0].first, first);
        EXPECT_EQ(released[0].second, Bytes(sizeof older, 0));
        held = SecretBytes();  // over bytes, with nothing
        ASSERT_EQ(released.size(), 2u);
        EXPECT_EQ(released[1].first, second);
        EXPECT_EQ(released[1].second, Bytes(sizeof newer, 0));
    }
    EXPECT_EQ(released.size(), 2u);

    // Whatever of the buffer is not zero after the wipe.
    auto leftOver = [](const auto* data, std::size_t capacity) {
        std::size_t n = 0;
        for (std::size_t i = 0; i < capacity; ++i)
            n += data[i] != 0;
        return n;
    };
    std::string passphrase(64, 'p');
    passphrase = "short";  // the buffer keeps the longer one's tail
    const std::size_t capacity = passphrase.capacity();
    ASSERT_GE(capacity, 64u);
    const char* text = passphrase.data();
    cleanse(passphrase);
    EXPECT_TRUE(passphrase.empty());
    ASSERT_EQ(passphrase.data(), text);
    EXPECT_EQ(leftOver(text, capacity), 0u);

    Bytes secret(64, 0xab);
    secret.resize(3);
    ASSERT_GE(secret.capacity(), 64u);
    const std::uint8_t* bytes = secret.data();
    cleanse(secret);
    EXPECT_TRUE(secret.empty());
    ASSERT_EQ(secret.data(), bytes);
    EXPECT_EQ(leftOver(bytes, 64), 0u);
}

TEST(SecurityOperatingSystem, VersionFromTheSystemVersionFile) {
    struct Case {
        const char* text;
        std::optional<std::tuple<int, int, int>> version;
    };
    const Case cases[] = {
        {"15.3", std::tuple(15, 3, 0)}, {"14.6.1", std::tuple(14, 6, 1)},
        {"26", std::tuple(26, 0, 0)},   {"", std::nullopt},
        {"15.", std::nullopt},          {"15.3.1.2", std::nullopt},
        {"15.x", std::nullopt},         {"-1.0", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parseOperatingSystemVersion(c.text);
        ASSERT_EQ(parsed.has_value(), c.version.has_value());
        if (parsed) {
            EXPECT_EQ(std::tuple(parsed->majorVersion, parsed->minorVersion, parsed->patchVersion),
                      *c.version);
        }
    }

    ulvex::testing::SimulatedMac mac;
    ASSERT_TRUE(mac.ready());
    mac.useAsSystemRoot();
    EXPECT_TRUE(isOperatingSystemAtLeast({15, 0, 0}));
    EXPECT_FALSE(isOperatingSystemAtLeast({15, 4, 0}));
    std::ofstream(mac.hostPath("/System/Library/CoreServices/SystemVersion.plist"))
        << "<plist><dict><key>ProductVersion</key>\n\t<string>14.6.1</string></dict></plist>";
    EXPECT_FALSE(isOperatingSystemAtLeast({15, 0, 0}));
    EXPECT_TRUE(isOperatingSystemAtLeast({14, 6, 1}));
    std::filesystem::remove(mac.hostPath("/System/Library/CoreServices/SystemVersion.plist"));
    EXPECT_FALSE(operatingSystemVersion());
    EXPECT_FALSE(isOperatingSystemAtLeast({10, 0, 0}));
}

}  // namespace
}  // namespace ulvex::platform::security
