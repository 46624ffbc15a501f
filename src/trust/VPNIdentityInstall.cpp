// Installing an identity: idempotent, replaces a key with another access list, and checks the
// result after every store.
#include <algorithm>

#include "trust/VPNIdentityDetail.h"
#include "trust/VPNIdentityKeychain.h"

namespace ulvex::trust::VPNIdentityKeychain {

Result<Outcome> install(std::span<const std::uint8_t> pkcs12, std::string_view passphrase,
                        std::string_view keychainPath, const std::vector<std::string>& signers,
                        const FileKeychainCalls& calls) {
    std::lock_guard guard(lock());
    if (!detail::prepare()) return failWith(Failure{detail::needsNewerSystem});
    std::vector<std::string> existing = detail::existingPrograms(signers);
    if (existing.empty()) return failWith(Failure{detail::noSigningProgram});
    std::vector<std::string> recorded;
    for (const auto& program : existing) {
        auto path = calls.recordedPath(program);
        if (!path)
            return failWith(Failure{"a signing program could not be named for the access list"});
        recorded.push_back(std::move(*path));
    }
    auto keychain = detail::openKeychain(keychainPath);
    if (!keychain) return failWith(Failure{detail::keychainNotOpened});
    auto decoded = decode(pkcs12, passphrase);
    if (!decoded) return failWith(decoded.error());
    return place(*decoded,
                 Target{std::move(*keychain), std::move(existing), std::move(recorded), calls});
}

Result<Standing> standing(const security::Bytes& hash, const Target& target) {
    auto keys = privateKeys(target.keychain, hash);
    if (keys.size() >= 2) return failWith(detail::ambiguous(keys.size()));
    if (keys.empty()) return Standing{Standing::Kind::absent, std::nullopt};
    auto signers = target.calls.signers(keys.front());
    if (!signers) return failWith(Failure{detail::accessListUnreadable});
    auto admits = [&](const std::string& program) {
        return std::find(signers->begin(), signers->end(), program) != signers->end();
    };
    if (admits("*") || std::all_of(target.recorded.begin(), target.recorded.end(), admits)) {
        return Standing{Standing::Kind::inPlace, std::nullopt};
    }
    return Standing{Standing::Kind::mismatched, std::move(keys.front())};
}

Result<Outcome> place(const Decoded& identity, const Target& target) {
    auto hash = publicKeyHash(identity.certificate);
    if (!hash) return failWith(Failure{detail::publicKeyUnreadable});
    auto before = standing(*hash, target);
    if (!before) return failWith(before.error());
    const Standing& found = *before;
    if (found.kind == Standing::Kind::inPlace) {
        if (auto added = VPNIdentityKeychain::addCertificate(identity.certificate, target.keychain);
            !added) {
            return failWith(Failure{added.error().message});
        }
        return Outcome::alreadyInPlace;
    }
    if (auto stored = store(identity, found.key, target); !stored)
        return failWith(Failure{stored.error().message});
    auto after = standing(*hash, target);
    const Standing* now = after ? &*after : nullptr;
    if (now == nullptr || now->kind != Standing::Kind::inPlace) {
        return failWith(Failure{"the stored key does not carry the expected access list"});
    }
    return found.kind == Standing::Kind::absent ? Outcome::installed : Outcome::replaced;
}

Expected<void> store(const Decoded& identity, const std::optional<security::Key>& replacing,
                     const Target& target) {
    // The exported bytes are overwritten when they go out of scope, on every way out.
    auto bytes = externalForm(identity.privateKey);
    if (!bytes) return fail("only RSA and P-256, P-384, P-521 keys are supported");
    auto access = target.calls.access(accessName, target.signers);
    if (!access) return fail("the access list could not be built");
    // The old key goes first: a failed import then leaves no key for the identity rather than
    // one with the wrong access list.
    if (replacing) {
        security::OSStatus status = target.calls.deleteKey(*replacing);
        if (status != security::errSecSuccess) {
            return fail("the existing key could not be removed (" + std::to_string(status) + ")");
        }
    }
    auto before = privateKeyLabels(target.keychain);
    security::OSStatus status = target.calls.importPrivateKey(*bytes, *access, target.keychain);
    bytes->clear();
    if (status != security::errSecSuccess) {
        removeStrays(target.keychain, before, target.calls);
        return fail("the key could not be stored (" + std::to_string(status) + ")");
    }
    return VPNIdentityKeychain::addCertificate(identity.certificate, target.keychain);
}

}  // namespace ulvex::trust::VPNIdentityKeychain
