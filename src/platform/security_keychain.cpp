// File keychains: opening, queries, importing and deleting items, access lists.
#include "platform/security_keychain.h"

#include <algorithm>
#include <atomic>

#include "platform/fs.h"
#include "platform/security_keychain_store.h"
#include "platform/security_openssl.h"

namespace ulvex::platform::security {
namespace {

std::atomic<bool> interactionAllowed{true};

constexpr std::string_view importedKeyLabel = "Imported Private Key";

Key keyOf(const std::string& keychainPath, const store::StoredKey& stored) {
    return detail::makeKeychainKey(ItemReference{keychainPath, stored.item}, stored.attributes);
}

Certificate certificateOf(const std::string& keychainPath, const store::StoredCertificate& stored) {
    const unsigned char* cursor = stored.der.data();
    detail::X509Ptr parsed(d2i_X509(nullptr, &cursor, static_cast<long>(stored.der.size())));
    return detail::makeCertificate(std::move(parsed), stored.der,
                                   ItemReference{keychainPath, stored.item});
}

std::optional<Bytes> publicKeyHashOf(const Certificate& certificate) {
    auto key = certificate.copyKey();
    if (!key) return std::nullopt;
    auto attributes = key->attributes();
    if (!attributes) return std::nullopt;
    return attributes->applicationLabel;
}

}  // namespace

void setUserInteractionAllowed(bool allowed) {
    interactionAllowed = allowed;
}

bool userInteractionAllowed() {
    return interactionAllowed;
}

Result<Keychain> Keychain::open(std::string_view macPath) {
    std::lock_guard lock(store::mutex());
    auto contents = store::load(macPath);
    if (!contents) return failWith(contents.error());
    return Keychain(std::string(macPath));
}

Result<Keychain> Keychain::create(std::string_view macPath) {
    std::lock_guard lock(store::mutex());
    if (OSStatus status = store::ensureSystemKey(); status != errSecSuccess) {
        return failWith<OSStatus>(status);
    }
    auto there = fs::present(macPath);
    if (!there) return failWith<OSStatus>(store::fileFailed(there.error().message));
    if (!*there) {
        if (OSStatus status = store::save(macPath, store::Contents{}); status != errSecSuccess) {
            return failWith<OSStatus>(status);
        }
    }
    auto contents = store::load(macPath);
    if (!contents) return failWith(contents.error());
    return Keychain(std::string(macPath));
}

Result<std::vector<Key>> copyMatchingKeys(const Keychain& keychain, const KeyQuery& query) {
    std::lock_guard lock(store::mutex());
    auto contents = store::load(keychain.path());
    if (!contents) return failWith(contents.error());
    std::vector<Key> keys;
    for (const auto& stored : contents->keys) {
        if (stored.attributes.keyClass != query.keyClass) continue;
        if (query.applicationLabel && stored.attributes.applicationLabel != *query.applicationLabel)
            continue;
        keys.push_back(keyOf(keychain.path(), stored));
    }
    if (keys.empty()) return failWith<OSStatus>(errSecItemNotFound);
    return keys;
}

Result<std::vector<Certificate>> copyMatchingCertificates(
    const Keychain& keychain, const std::optional<Bytes>& publicKeyHash) {
    std::lock_guard lock(store::mutex());
    auto contents = store::load(keychain.path());
    if (!contents) return failWith(contents.error());
    std::vector<Certificate> certificates;
    for (const auto& stored : contents->certificates) {
        if (publicKeyHash && stored.publicKeyHash != *publicKeyHash) continue;
        certificates.push_back(certificateOf(keychain.path(), stored));
    }
    if (certificates.empty()) return failWith<OSStatus>(errSecItemNotFound);
    return certificates;
}

OSStatus importPrivateKey(std::span<const std::uint8_t> bytes, const ImportParameters& parameters,
                          const Keychain& keychain) {
    auto key = detail::parsePrivateKey(bytes);
    if (!key) return errSecUnknownFormat;
    auto attributes = detail::attributesOf(key.get(), KeyClass::privateKey);
    auto pkcs8 = detail::pkcs8Of(key.get());
    if (!attributes || !pkcs8) return errSecUnknownFormat;
    attributes->label = parameters.label.value_or(std::string(importedKeyLabel));
    if (parameters.applicationLabel) attributes->applicationLabel = *parameters.applicationLabel;
    attributes->permanent = parameters.permanent;
    attributes->sensitive = parameters.sensitive;
    attributes->extractable = parameters.extractable;

    std::lock_guard lock(store::mutex());
    auto contents = store::load(keychain.path());
    if (!contents) return contents.error();
    // The attributes that make a key's identity in a keychain; a second key may carry the same
    // application label under another label.
    for (const auto& stored : contents->keys) {
        const KeyAttributes& other = stored.attributes;
        if (other.keyClass == KeyClass::privateKey &&
            other.applicationLabel == attributes->applicationLabel &&
            other.label == attributes->label && other.keyType == attributes->keyType &&
            other.keySizeInBits == attributes->keySizeInBits) {
            return errSecDuplicateItem;
        }
    }
    store::StoredKey stored;
    stored.item = contents->nextItem++;
    stored.attributes = std::move(*attributes);
    stored.access = parameters.access.value_or(Access{});
    if (!store::seal(*pkcs8, stored.item, stored)) return errSecInvalidKeychain;
    contents->keys.push_back(std::move(stored));
    return store::save(keychain.path(), *contents);
}

OSStatus addCertificate(const Certificate& certificate, const Keychain& keychain) {
    auto publicKeyHash = publicKeyHashOf(certificate);
    if (!publicKeyHash) return errSecDecode;
    std::lock_guard lock(store::mutex());
    auto contents = store::load(keychain.path());
    if (!contents) return contents.error();
    Bytes der = certificate.data();
    for (const auto& stored : contents->certificates) {
        if (stored.der == der) return errSecDuplicateItem;
    }
    store::StoredCertificate stored;
    stored.item = contents->nextItem++;
    stored.der = std::move(der);
    stored.publicKeyHash = std::move(*publicKeyHash);
    stored.label = certificate.subjectSummary();
    contents->certificates.push_back(std::move(stored));
    return store::save(keychain.path(), *contents);
}

Result<Access> copyAccess(const Key& key) {
    const ItemReference* item = key.item();
    if (item == nullptr) return failWith<OSStatus>(errSecNoAccessForItem);
    std::lock_guard lock(store::mutex());
    auto contents = store::load(item->keychainPath);
    if (!contents) return failWith(contents.error());
    for (const auto& stored : contents->keys) {
        if (stored.item == item->id) return stored.access;
    }
    return failWith<OSStatus>(errSecInvalidItemRef);
}

OSStatus deleteItem(const ItemReference& item) {
    std::lock_guard lock(store::mutex());
    auto contents = store::load(item.keychainPath);
    if (!contents) return contents.error();
    auto& keys = contents->keys;
    auto& certificates = contents->certificates;
    auto key = std::find_if(keys.begin(), keys.end(),
                            [&](const store::StoredKey& k) { return k.item == item.id; });
    if (key != keys.end()) {
        keys.erase(key);
        return store::save(item.keychainPath, *contents);
    }
    auto certificate =
        std::find_if(certificates.begin(), certificates.end(),
                     [&](const store::StoredCertificate& c) { return c.item == item.id; });
    if (certificate != certificates.end()) {
        certificates.erase(certificate);
        return store::save(item.keychainPath, *contents);
    }
    return errSecInvalidItemRef;
}

namespace detail {

EVPKeyPtr keychainKeyMaterial(const ItemReference& item) {
    std::lock_guard lock(store::mutex());
    auto contents = store::load(item.keychainPath);
    if (!contents) return nullptr;
    for (const auto& stored : contents->keys) {
        if (stored.item != item.id) continue;
        auto pkcs8 = store::unseal(stored);
        if (!pkcs8) return nullptr;
        return parsePrivateKey(pkcs8->view());
    }
    return nullptr;
}

}  // namespace detail
}  // namespace ulvex::platform::security
