// What install and release share: the lock, decoding, and the keychain's keys by label.
#include "trust/VPNIdentityKeychain.h"

#include "platform/fs.h"
#include "trust/VPNIdentityDetail.h"

namespace ulvex::trust::VPNIdentityKeychain {
namespace {

bool isTemporaryLabel(const security::Bytes& label) {
    if (label.size() != 16) return false;
    for (auto byte : label) {
        bool digit = byte >= '0' && byte <= '9';
        bool upper = byte >= 'A' && byte <= 'F';
        bool lower = byte >= 'a' && byte <= 'f';
        if (!digit && !upper && !lower) return false;
    }
    return true;
}

}  // namespace

std::mutex& lock() {
    static std::mutex identityLock;
    return identityLock;
}

std::string_view caseName(Outcome outcome) {
    switch (outcome) {
        case Outcome::alreadyInPlace:
            return "alreadyInPlace";
        case Outcome::installed:
            return "installed";
        case Outcome::replaced:
            return "replaced";
    }
    return "unknown";
}

std::string_view caseName(ReleaseOutcome outcome) {
    switch (outcome) {
        case ReleaseOutcome::removed:
            return "removed";
        case ReleaseOutcome::notPresent:
            return "notPresent";
        case ReleaseOutcome::leftInPlace:
            return "leftInPlace";
    }
    return "unknown";
}

namespace detail {

bool prepare() {
    security::setUserInteractionAllowed(false);
    return security::isOperatingSystemAtLeast({15, 0, 0});
}

std::vector<std::string> existingPrograms(const std::vector<std::string>& signers) {
    std::vector<std::string> existing;
    for (const auto& signer : signers) {
        if (platform::fs::exists(signer)) existing.push_back(signer);
    }
    return existing;
}

Result<security::Keychain> openKeychain(std::string_view keychainPath) {
    auto opened = security::Keychain::open(keychainPath);
    if (!opened) {
        if (opened.error() != security::errSecIO) return failWith(Failure{keychainNotOpened});
        return failWith(Failure{keychainNotOpened + " " + statusText(opened.error())});
    }
    return std::move(*opened);
}

std::string statusText(security::OSStatus status) {
    // Appended piece by piece: GCC 12 reports a false overlapping copy for the sum in a Release
    // build.
    std::string text = "(";
    text += std::to_string(status);
    text += ')';
    if (status == security::errSecIO) {
        if (auto file = security::keychainFileFailure(); !file.empty()) text += ": " + file;
    }
    return text;
}

Failure ambiguous(std::size_t count) {
    return {std::to_string(count) + " keys carry this identity's hash; not touching any"};
}

}  // namespace detail

Result<Decoded> decode(std::span<const std::uint8_t> pkcs12, std::string_view passphrase) {
    std::string refusal;
    auto imported = security::importPKCS12ToMemory(pkcs12, passphrase, &refusal);
    if (security::statusOf(imported) == security::errSecAuthFailed ||
        security::statusOf(imported) == security::errSecPkcs12VerifyFailure) {
        return failWith(Failure{"the passphrase does not open the identity"});
    }
    if (!imported) {
        // Work above the bound is refused as undecodable; the detail names the bound.
        return failWith(Failure{"the identity could not be decoded (" +
                                std::to_string(security::statusOf(imported)) + ")" +
                                (refusal.empty() ? "" : ": " + refusal)});
    }
    std::vector<const security::Identity*> identities;
    if (imported.has_value()) {
        for (const auto& item : *imported) {
            if (item.identity) identities.push_back(&*item.identity);
        }
    }
    if (identities.size() != 1) {
        return failWith(
            Failure{"expected one identity, found " + std::to_string(identities.size())});
    }
    auto certificate = identities.front()->copyCertificate();
    auto privateKey = identities.front()->copyPrivateKey();
    if (!certificate || !privateKey) {
        return failWith(Failure{"the identity has no key or no certificate"});
    }
    return Decoded{std::move(*privateKey), std::move(*certificate)};
}

std::optional<security::Bytes> publicKeyHash(const security::Certificate& certificate) {
    auto key = certificate.copyKey();
    if (!key) return std::nullopt;
    auto attributes = key->attributes();
    if (!attributes || attributes->applicationLabel.empty()) return std::nullopt;
    return attributes->applicationLabel;
}

Result<std::vector<security::Key>> privateKeys(const security::Keychain& keychain,
                                               const security::Bytes& hash) {
    auto found = security::copyMatchingKeys(keychain, {security::KeyClass::privateKey, hash});
    std::vector<security::Key> keys;
    if (security::statusOf(found) == security::errSecItemNotFound) return keys;
    if (!found) {
        return failWith(Failure{"the keychain could not be read " +
                                detail::statusText(security::statusOf(found))});
    }
    // The query's answer is checked against each key's own label, read back.
    for (auto& key : *found) {
        auto attributes = key.attributes();
        if (attributes && attributes->applicationLabel == hash) keys.push_back(std::move(key));
    }
    return keys;
}

std::vector<security::Key> allPrivateKeys(const security::Keychain& keychain) {
    auto found = security::copyMatchingKeys(keychain, {security::KeyClass::privateKey, {}});
    if (!found) return {};
    return std::move(*found);
}

std::set<security::Bytes> privateKeyLabels(const security::Keychain& keychain) {
    std::set<security::Bytes> labels;
    for (const auto& key : allPrivateKeys(keychain)) {
        if (auto attributes = key.attributes()) labels.insert(attributes->applicationLabel);
    }
    return labels;
}

void removeStrays(const security::Keychain& keychain, const std::set<security::Bytes>& before,
                  const FileKeychainCalls& calls) {
    for (const auto& key : allPrivateKeys(keychain)) {
        auto attributes = key.attributes();
        if (!attributes || before.count(attributes->applicationLabel) != 0) continue;
        if (!isTemporaryLabel(attributes->applicationLabel)) continue;
        (void)calls.deleteKey(key);  // best effort: the import already failed
    }
}

Expected<void> addCertificate(const security::Certificate& certificate,
                              const security::Keychain& keychain) {
    security::OSStatus status = security::addCertificate(certificate, keychain);
    if (status == security::errSecSuccess || status == security::errSecDuplicateItem) {
        return {};
    }
    return fail("the certificate could not be stored " + detail::statusText(status));
}

}  // namespace ulvex::trust::VPNIdentityKeychain
