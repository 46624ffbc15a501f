#include "trust/FileKeychain.h"

#include <algorithm>

#include "platform/unicode.h"

namespace ulvex {

namespace security = platform::security;

std::optional<std::string> FileKeychain::path(const security::TrustedApplication& program) {
    const auto& data = program.data();
    auto end = std::find(data.begin(), data.end(), std::uint8_t{0});
    std::string text(data.begin(), end);
    if (!platform::unicode::scalars(text)) return std::nullopt;
    return text;
}

std::optional<std::string> FileKeychain::recordedPath(const std::string& programPath) const {
    auto program = security::TrustedApplication::createFromPath(programPath);
    if (!program) return std::nullopt;
    return path(*program);
}

std::optional<security::Access> FileKeychain::access(
    std::string_view named, const std::vector<std::string>& programPaths) const {
    std::vector<security::TrustedApplication> programs;
    for (const auto& programPath : programPaths) {
        auto program = security::TrustedApplication::createFromPath(programPath);
        if (!program) return std::nullopt;
        programs.push_back(std::move(*program));
    }
    auto created = security::createAccess(named, std::move(programs));
    if (!created) return std::nullopt;
    return std::optional(std::move(*created));
}

std::optional<std::vector<std::string>> FileKeychain::signers(const security::Key& key) const {
    auto access = security::copyAccess(key);
    if (!access) return std::nullopt;
    std::vector<std::string> signers;
    for (const auto& entry : access->matchingACLList(security::kSecACLAuthorizationSign)) {
        if (!entry.applications) {
            signers.emplace_back("*");
            continue;
        }
        for (const auto& program : *entry.applications) {
            auto programPath = path(program);
            if (!programPath) return std::nullopt;
            signers.push_back(std::move(*programPath));
        }
    }
    return signers;
}

security::OSStatus FileKeychain::importPrivateKey(const security::SecretBytes& bytes,
                                                  const security::Access& access,
                                                  const security::Keychain& keychain) const {
    security::ImportParameters parameters;
    parameters.access = access;
    parameters.permanent = true;
    parameters.sensitive = true;
    parameters.extractable = false;
    return security::importPrivateKey(bytes.view(), parameters, keychain);
}

security::OSStatus FileKeychain::deleteKey(const security::Key& key) const {
    const auto* item = key.item();
    if (item == nullptr) return security::errSecInvalidItemRef;
    return security::deleteItem(*item);
}

security::Result<std::vector<security::Certificate>> FileKeychain::certificates(
    const security::Keychain& keychain, const security::Bytes& publicKeyHash) const {
    return security::copyMatchingCertificates(keychain, publicKeyHash);
}

security::OSStatus FileKeychain::deleteCertificate(const security::Certificate& certificate) const {
    const auto* item = certificate.item();
    if (item == nullptr) return security::errSecInvalidItemRef;
    return security::deleteItem(*item);
}

}  // namespace ulvex
