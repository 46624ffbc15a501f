#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/security.h"
#include "platform/security_keychain.h"
#include "service/UlvexHelperConstants.h"
#include "support/SecurityFixtures.h"
#include "support/SimulatedMac.h"

// What the identity tests share: the System keychain of a simulated Mac, and keys placed in it
// with a chosen access list as another program would have left them.
namespace ulvex::testing {

namespace security = platform::security;

inline constexpr std::string_view systemKeychain = UlvexHelperConstants::systemKeychainPath;
inline const std::string appex = std::string(UlvexHelperConstants::vpnIdentitySigners[0]);
inline const std::string racoon = std::string(UlvexHelperConstants::vpnIdentitySigners[1]);
inline const std::string nehelper = std::string(UlvexHelperConstants::vpnIdentitySigners[2]);

inline std::vector<std::string> allSigners() {
    return {appex, racoon, nehelper};
}

inline security::Keychain openSystemKeychain() {
    auto opened = security::Keychain::open(systemKeychain);
    EXPECT_EQ(security::statusOf(opened), security::errSecSuccess);
    return *opened;
}

// A program record as the keychain keeps it, for any path (it need not exist).
inline security::TrustedApplication programRecord(const std::string& path) {
    security::Bytes data(path.begin(), path.end());
    data.push_back(0);
    return security::TrustedApplication(std::move(data));
}

// An access list whose sign entry trusts these programs; "*" adds an entry that admits every
// program. No program at all: a sign entry that trusts nobody.
inline security::Access accessFor(const std::vector<std::string>& programs) {
    security::Access access{"seeded", {}};
    std::vector<security::TrustedApplication> trusted;
    bool anyProgram = false;
    for (const auto& program : programs) {
        if (program == "*") {
            anyProgram = true;
        } else {
            trusted.push_back(programRecord(program));
        }
    }
    std::vector<std::string> sign{std::string(security::kSecACLAuthorizationSign)};
    if (!trusted.empty() || !anyProgram) access.entries.push_back({sign, trusted, "seeded"});
    if (anyProgram) access.entries.push_back({sign, std::nullopt, "seeded"});
    return access;
}

// Puts the identity's key (with this access list, or another label) and its certificate into
// the System keychain.
inline void seedIdentity(const TestIdentity& identity, const security::Access& access,
                         std::optional<security::Bytes> applicationLabel = std::nullopt,
                         std::optional<std::string> label = std::nullopt) {
    auto keychain = openSystemKeychain();
    security::ImportParameters parameters;
    parameters.access = access;
    parameters.sensitive = true;
    parameters.applicationLabel = std::move(applicationLabel);
    parameters.label = std::move(label);
    ASSERT_EQ(security::importPrivateKey(identity.keyDER, parameters, keychain),
              security::errSecSuccess);
    auto certificate = security::Certificate::createWithData(identity.certificateDER);
    security::OSStatus added = security::addCertificate(*certificate, keychain);
    ASSERT_TRUE(added == security::errSecSuccess || added == security::errSecDuplicateItem);
}

inline security::Bytes hashOf(const TestIdentity& identity) {
    return security::Certificate::createWithData(identity.certificateDER)
        ->copyKey()
        ->attributes()
        ->applicationLabel;
}

inline std::vector<security::Key> keysOf(const TestIdentity& identity) {
    auto found = security::copyMatchingKeys(openSystemKeychain(),
                                            {security::KeyClass::privateKey, hashOf(identity)});
    return found.value_or(std::vector<security::Key>{});
}

inline std::size_t certificatesOf(const TestIdentity& identity) {
    auto found = security::copyMatchingCertificates(openSystemKeychain(), hashOf(identity));
    return found.has_value() ? found->size() : 0;
}

inline void setSystemVersion(const SimulatedMac& mac, const std::string& version) {
    std::ofstream(mac.hostPath("/System/Library/CoreServices/SystemVersion.plist"))
        << "<plist><dict><key>ProductVersion</key><string>" << version
        << "</string></dict></plist>\n";
}

}  // namespace ulvex::testing
