// Installing an identity: idempotent, replaces a key with another access list, and checks the
// result after every store.
#include <algorithm>

#include "trust/VPNIdentityDetail.h"
#include "trust/VPNIdentityKeychain.h"

namespace ulvex::trust::VPNIdentityKeychain {
namespace {

// After an install that failed once it had begun storing: no key of the identity stays, as the
// next install would find it in place and adopt it. The failure, with what could not be undone.
Failure takenBack(std::string why, const security::Bytes& hash, const Target& target) {
    auto stored = privateKeys(target.keychain, hash);
    if (!stored) return {why + "; the key stored for it may remain: " + stored.error().message};
    for (const auto& key : *stored) {
        if (security::OSStatus removed = target.calls.deleteKey(key);
            removed != security::errSecSuccess) {
            return {why + " — and the key stored for it could not be taken back " +
                    detail::statusText(removed)};
        }
    }
    return {std::move(why)};
}

}  // namespace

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
    if (!keychain) return failWith(keychain.error());
    auto decoded = decode(pkcs12, passphrase);
    if (!decoded) return failWith(decoded.error());
    return place(*decoded,
                 Target{std::move(*keychain), std::move(existing), std::move(recorded), calls});
}

Result<Standing> standing(const security::Bytes& hash, const Target& target) {
    auto found = privateKeys(target.keychain, hash);
    if (!found) return failWith(found.error());
    auto& keys = *found;
    if (keys.size() >= 2) return failWith(detail::ambiguous(keys.size()));
    if (keys.empty()) return Standing{Standing::Kind::absent, std::nullopt};
    auto signers = target.calls.signers(keys.front());
    if (!signers) return failWith(Failure{detail::accessListUnreadable});
    auto admits = [&](const std::string& program) {
        return std::find(signers->begin(), signers->end(), program) != signers->end();
    };
    if (admits("*") || std::all_of(target.recorded.begin(), target.recorded.end(), admits)) {
        // A key without its certificate is what an install cut short leaves: never adopted,
        // it is replaced like one with another access list.
        auto certificates = target.calls.certificates(target.keychain, hash);
        if (security::statusOf(certificates) == security::errSecItemNotFound)
            return Standing{Standing::Kind::mismatched, std::move(keys.front())};
        if (!certificates) {
            return failWith(Failure{"the keychain could not be read " +
                                    detail::statusText(security::statusOf(certificates))});
        }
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
        return failWith(takenBack(stored.error().message, *hash, target));
    auto after = standing(*hash, target);
    if (!after) return failWith(takenBack(after.error().message, *hash, target));
    if (after->kind != Standing::Kind::inPlace) {
        return failWith(
            takenBack("the stored key does not carry the expected access list", *hash, target));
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
            return fail("the existing key could not be removed " + detail::statusText(status));
        }
    }
    auto before = privateKeyLabels(target.keychain);
    security::OSStatus status = target.calls.importPrivateKey(*bytes, *access, target.keychain);
    bytes->clear();
    if (status != security::errSecSuccess) {
        const std::string why = "the key could not be stored " + detail::statusText(status);
        removeStrays(target.keychain, before, target.calls);
        return fail(why);
    }
    // A key without its certificate is no identity: the caller takes it back.
    return VPNIdentityKeychain::addCertificate(identity.certificate, target.keychain);
}

}  // namespace ulvex::trust::VPNIdentityKeychain
