#include "platform/security_keychain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/text.h"
#include "support/SecurityFixtures.h"
#include "support/SimulatedMac.h"

namespace ulvex::platform::security {
namespace {

using ulvex::testing::KeyKind;
using ulvex::testing::testIdentity;

constexpr std::string_view systemKeychain = "/Library/Keychains/System.keychain";
constexpr std::string_view racoon = "/usr/sbin/racoon";

std::string pathOf(const TrustedApplication& program) {
    const auto& data = program.data();
    return std::string(data.begin(), std::find(data.begin(), data.end(), std::uint8_t{0}));
}

class SecurityKeychain : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(mac_.ready());
        mac_.useAsSystemRoot();
        auto opened = Keychain::open(systemKeychain);
        ASSERT_EQ(statusOf(opened), errSecSuccess);
        keychain_.emplace(*opened);
    }

    std::string fileText() const {
        std::ifstream in(mac_.hostPath(systemKeychain));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    Access racoonOnly() const {
        auto program = TrustedApplication::createFromPath(racoon);
        return *createAccess("test", {*program});
    }

    ulvex::testing::SimulatedMac mac_;
    std::optional<Keychain> keychain_;
};

TEST_F(SecurityKeychain, OpenedOnlyWhenItIsAKeychain) {
    EXPECT_EQ(statusOf(Keychain::open("/Library/Keychains/Other.keychain")), errSecNoSuchKeychain);
    std::ofstream(mac_.hostPath("/Library/Keychains/Broken.keychain")) << "{\"keys\": 3}";
    EXPECT_EQ(statusOf(Keychain::open("/Library/Keychains/Broken.keychain")),
              errSecInvalidKeychain);

    auto created = Keychain::create("/Library/Keychains/New.keychain");
    ASSERT_EQ(statusOf(created), errSecSuccess);
    struct stat status {};
    ASSERT_EQ(::stat(mac_.hostPath("/Library/Keychains/New.keychain").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(mac_.hostPath(systemKeychain).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(statusOf(copyMatchingKeys(*created, {})), errSecItemNotFound);
}

TEST_F(SecurityKeychain, KeysByLabelWithTheirAccessAndNeverInTheClear) {
    const auto& identity = testIdentity(KeyKind::p256);
    ImportParameters parameters;
    parameters.access = racoonOnly();
    parameters.sensitive = true;
    ASSERT_EQ(importPrivateKey(identity.keyDER, parameters, *keychain_), errSecSuccess);
    EXPECT_EQ(importPrivateKey(identity.keyDER, parameters, *keychain_), errSecDuplicateItem);
    const std::uint8_t notAKey[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    EXPECT_EQ(importPrivateKey(notAKey, parameters, *keychain_), errSecUnknownFormat);

    auto label = Certificate::createWithData(identity.certificateDER)
                     ->copyKey()
                     ->attributes()
                     ->applicationLabel;
    auto found = copyMatchingKeys(*keychain_, {KeyClass::privateKey, label});
    ASSERT_EQ(statusOf(found), errSecSuccess);
    ASSERT_EQ(found->size(), 1u);
    const Key& key = found->front();
    auto attributes = key.attributes();
    EXPECT_EQ(attributes->applicationLabel, label);
    EXPECT_EQ(attributes->label, "Imported Private Key");
    EXPECT_TRUE(attributes->permanent);
    EXPECT_TRUE(attributes->sensitive);
    EXPECT_FALSE(attributes->extractable);
    EXPECT_FALSE(key.externalRepresentation());  // sensitive keys never leave the keychain

    auto access = copyAccess(key);
    ASSERT_EQ(statusOf(access), errSecSuccess);
    auto signing = access->matchingACLList(kSecACLAuthorizationSign);
    ASSERT_EQ(signing.size(), 1u);
    ASSERT_TRUE(signing[0].applications);
    ASSERT_EQ(signing[0].applications->size(), 1u);
    EXPECT_EQ(pathOf(signing[0].applications->front()), racoon);
    // Every program may encrypt; only the trusted ones may use the private key.
    auto encrypting = access->matchingACLList(kSecACLAuthorizationEncrypt);
    ASSERT_EQ(encrypting.size(), 1u);
    EXPECT_FALSE(encrypting[0].applications);

    // Neither the key's encoding nor its scalar is in the file.
    std::string text = fileText();
    EXPECT_EQ(text.find(platform::text::hex(identity.keyDER)), std::string::npos);
    EXPECT_EQ(text.find(platform::text::hex(std::span(identity.keyDER).subspan(7, 32))),
              std::string::npos);

    EXPECT_EQ(statusOf(copyMatchingKeys(*keychain_, {KeyClass::privateKey, Bytes(20, 7)})),
              errSecItemNotFound);
    EXPECT_EQ(statusOf(copyMatchingKeys(*keychain_, {KeyClass::publicKey, label})),
              errSecItemNotFound);
    ASSERT_EQ(deleteItem(*key.item()), errSecSuccess);
    EXPECT_EQ(deleteItem(*key.item()), errSecInvalidItemRef);
    EXPECT_EQ(statusOf(copyAccess(key)), errSecInvalidItemRef);
    EXPECT_EQ(statusOf(copyMatchingKeys(*keychain_, {})), errSecItemNotFound);
}

TEST_F(SecurityKeychain, AnExtractableKeyComesBackWhole) {
    const auto& identity = testIdentity(KeyKind::rsa2048);
    ImportParameters parameters;
    parameters.extractable = true;
    parameters.applicationLabel = Bytes{'l', 'a', 'b', 'e', 'l'};
    parameters.label = "mine";
    ASSERT_EQ(importPrivateKey(identity.keyDER, parameters, *keychain_), errSecSuccess);
    auto found =
        copyMatchingKeys(*keychain_, {KeyClass::privateKey, Bytes{'l', 'a', 'b', 'e', 'l'}});
    ASSERT_EQ(statusOf(found), errSecSuccess);
    EXPECT_EQ(found->front().attributes()->label, "mine");
    auto exported = found->front().externalRepresentation();
    ASSERT_TRUE(exported);
    EXPECT_EQ(Bytes(exported->view().begin(), exported->view().end()), identity.keyDER);

    // Without the system key the sealed material is of no use.
    std::filesystem::remove(mac_.hostPath("/private/var/db/SystemKey"));
    EXPECT_FALSE(found->front().externalRepresentation());
}

TEST_F(SecurityKeychain, CertificatesByPublicKeyHash) {
    const auto& identity = testIdentity(KeyKind::p256);
    auto certificate = Certificate::createWithData(identity.certificateDER);
    auto other = Certificate::createWithData(ulvex::testing::reissuedCertificate(identity, 2));
    ASSERT_EQ(addCertificate(*certificate, *keychain_), errSecSuccess);
    EXPECT_EQ(addCertificate(*certificate, *keychain_), errSecDuplicateItem);
    ASSERT_EQ(addCertificate(*other, *keychain_), errSecSuccess);

    auto hash = certificate->copyKey()->attributes()->applicationLabel;
    auto found = copyMatchingCertificates(*keychain_, hash);
    ASSERT_EQ(statusOf(found), errSecSuccess);
    ASSERT_EQ(found->size(), 2u);
    EXPECT_EQ(found->at(0).data(), identity.certificateDER);
    EXPECT_EQ(statusOf(copyMatchingCertificates(*keychain_, Bytes(20, 1))), errSecItemNotFound);
    ASSERT_EQ(deleteItem(*found->at(0).item()), errSecSuccess);
    EXPECT_EQ(copyMatchingCertificates(*keychain_, hash)->size(), 1u);
}

TEST_F(SecurityKeychain, TrustedProgramsOnlyFromPathsThatExist) {
    auto plain = TrustedApplication::createFromPath(racoon);
    ASSERT_EQ(statusOf(plain), errSecSuccess);
    EXPECT_EQ(pathOf(*plain), racoon);
    EXPECT_EQ(plain->data().back(), 'n');  // path, a zero byte, the program's name

    EXPECT_EQ(statusOf(TrustedApplication::createFromPath("/usr/sbin/missing")),
              errSecCSStaticCodeNotFound);
    EXPECT_EQ(statusOf(TrustedApplication::createFromPath("usr/sbin/racoon")), errSecParam);

    // A link is recorded as what it leads to; one that leads out of the system is nothing.
    std::filesystem::create_symlink("racoon", mac_.hostPath("/usr/sbin/racoon-link"));
    std::filesystem::create_symlink("/bin/sh", mac_.hostPath("/usr/sbin/host-shell"));
    auto linked = TrustedApplication::createFromPath("/usr/sbin/racoon-link");
    ASSERT_EQ(statusOf(linked), errSecSuccess);
    EXPECT_EQ(pathOf(*linked), racoon);
    EXPECT_EQ(statusOf(TrustedApplication::createFromPath("/usr/sbin/host-shell")),
              errSecCSStaticCodeNotFound);
}

}  // namespace
}  // namespace ulvex::platform::security
