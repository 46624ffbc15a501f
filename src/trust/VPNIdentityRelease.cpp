// Releasing an identity: only a key whose every signer is one of the system's VPN programs is
// deleted; a key other programs may use stays.
#include <algorithm>

#include "trust/VPNIdentityDetail.h"
#include "trust/VPNIdentityKeychain.h"

namespace ulvex::trust::VPNIdentityKeychain {

Result<ReleaseOutcome> release(std::span<const std::uint8_t> pkcs12, std::string_view passphrase,
                               std::string_view keychainPath,
                               const std::vector<std::string>& signers,
                               const FileKeychainCalls& calls) {
    std::lock_guard guard(lock());
    if (!detail::prepare()) return failWith(Failure{detail::needsNewerSystem});
    std::vector<std::string> recorded;
    for (const auto& program : detail::existingPrograms(signers)) {
        if (auto path = calls.recordedPath(program)) recorded.push_back(std::move(*path));
    }
    if (recorded.empty()) return failWith(Failure{detail::noSigningProgram});
    auto keychain = detail::openKeychain(keychainPath);
    if (!keychain) return failWith(keychain.error());
    auto decoded = decode(pkcs12, passphrase);
    if (!decoded) return failWith(decoded.error());
    return take(*decoded, *keychain, recorded, calls);
}

Result<ReleaseOutcome> take(const Decoded& identity, const security::Keychain& keychain,
                            const std::vector<std::string>& ownedBy,
                            const FileKeychainCalls& calls) {
    auto hash = publicKeyHash(identity.certificate);
    if (!hash) return failWith(Failure{detail::publicKeyUnreadable});
    auto found = privateKeys(keychain, *hash);
    if (!found) return failWith(found.error());
    const auto& keys = *found;
    if (keys.size() >= 2) return failWith(detail::ambiguous(keys.size()));
    if (keys.empty()) return ReleaseOutcome::notPresent;
    auto signers = calls.signers(keys.front());
    if (!signers) return failWith(Failure{detail::accessListUnreadable});
    bool foreign = std::any_of(signers->begin(), signers->end(), [&](const std::string& signer) {
        return signer == "*" || std::find(ownedBy.begin(), ownedBy.end(), signer) == ownedBy.end();
    });
    if (signers->empty() || foreign) return ReleaseOutcome::leftInPlace;
    security::OSStatus status = calls.deleteKey(keys.front());
    if (status != security::errSecSuccess) {
        return failWith(Failure{"the key could not be removed " + detail::statusText(status)});
    }
    auto after = privateKeys(keychain, *hash);
    if (!after) return failWith(after.error());
    if (!after->empty()) {
        return failWith(Failure{"the key is still there after its removal"});
    }
    if (auto removed = removeCertificate(identity.certificate, *hash, keychain, calls); !removed) {
        return failWith(Failure{removed.error().message});
    }
    return ReleaseOutcome::removed;
}

Expected<void> removeCertificate(const security::Certificate& certificate,
                                 const security::Bytes& hash, const security::Keychain& keychain,
                                 const FileKeychainCalls& calls) {
    auto found = calls.certificates(keychain, hash);
    if (security::statusOf(found) == security::errSecItemNotFound) return {};
    if (!found) {
        return fail("the key was removed; its certificate could not be looked up " +
                    detail::statusText(security::statusOf(found)));
    }
    const security::Bytes wanted = certificate.data();
    for (const auto& candidate : *found) {
        if (candidate.data() != wanted) continue;  // another certificate for the same key stays
        security::OSStatus status = calls.deleteCertificate(candidate);
        if (status != security::errSecSuccess) {
            return fail("the key was removed; its certificate could not be removed " +
                        detail::statusText(status));
        }
    }
    return {};
}

}  // namespace ulvex::trust::VPNIdentityKeychain
