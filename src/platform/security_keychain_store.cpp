// The keychain file: JSON, replaced whole on every change; key material sealed with the system
// key so that the file alone never gives a private key away.
#include "platform/security_keychain_store.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include "platform/codesign_openssl.h"
#include "platform/fs.h"
#include "platform/text.h"

namespace ulvex::platform::security::store {
namespace {

using nlohmann::json;
using CipherPtr = std::unique_ptr<EVP_CIPHER_CTX, codesign::detail::Deleter<EVP_CIPHER_CTX_free>>;

constexpr std::string_view systemKeyPath = "/private/var/db/SystemKey";
constexpr std::size_t systemKeyBytes = 32;
constexpr std::size_t nonceBytes = 12;
constexpr std::size_t tagBytes = 16;
constexpr std::string_view formatName = "ulvex-keychain";
constexpr int formatVersion = 1;

std::string hex(const Bytes& bytes) {
    return text::hex(bytes);
}

// Throws (caught by load) on anything that is not an even run of hexadecimal digits.
Bytes unhex(const json& value) {
    auto bytes = text::fromHex(value.get_ref<const std::string&>());
    if (!bytes) throw std::invalid_argument("not an even run of hexadecimal digits");
    return std::move(*bytes);
}

std::string_view keyTypeName(KeyType type) {
    switch (type) {
        case KeyType::rsa:
            return "rsa";
        case KeyType::ecSECPrimeRandom:
            return "ec";
        case KeyType::other:
            break;
    }
    return "other";
}

KeyType keyTypeNamed(const std::string& name) {
    if (name == "rsa") return KeyType::rsa;
    if (name == "ec") return KeyType::ecSECPrimeRandom;
    return KeyType::other;
}

json accessToJSON(const Access& access) {
    json entries = json::array();
    for (const auto& entry : access.entries) {
        json applications = nullptr;
        if (entry.applications) {
            applications = json::array();
            for (const auto& application : *entry.applications)
                applications.push_back(hex(application.data()));
        }
        entries.push_back({{"authorizations", entry.authorizations},
                           {"applications", applications},
                           {"description", entry.description}});
    }
    return {{"descriptor", access.descriptor}, {"entries", entries}};
}

Access accessFromJSON(const json& value) {
    Access access;
    access.descriptor = value.at("descriptor").get<std::string>();
    for (const auto& entry : value.at("entries")) {
        ACL acl;
        acl.authorizations = entry.at("authorizations").get<std::vector<std::string>>();
        acl.description = entry.at("description").get<std::string>();
        const json& applications = entry.at("applications");
        if (!applications.is_null()) {
            acl.applications.emplace();
            for (const auto& application : applications)
                acl.applications->emplace_back(unhex(application));
        }
        access.entries.push_back(std::move(acl));
    }
    return access;
}

json toJSON(const Contents& contents) {
    json keys = json::array();
    for (const auto& key : contents.keys) {
        const KeyAttributes& a = key.attributes;
        keys.push_back(
            {{"item", key.item},
             {"keyClass", a.keyClass == KeyClass::privateKey ? "private" : "public"},
             {"keyType", keyTypeName(a.keyType)},
             {"keySizeInBits", a.keySizeInBits},
             {"applicationLabel", hex(a.applicationLabel)},
             {"label", a.label},
             {"permanent", a.permanent},
             {"sensitive", a.sensitive},
             {"extractable", a.extractable},
             {"material",
              {{"nonce", hex(key.nonce)}, {"sealed", hex(key.sealed)}, {"tag", hex(key.tag)}}},
             {"access", accessToJSON(key.access)}});
    }
    json certificates = json::array();
    for (const auto& certificate : contents.certificates) {
        certificates.push_back({{"item", certificate.item},
                                {"der", hex(certificate.der)},
                                {"publicKeyHash", hex(certificate.publicKeyHash)},
                                {"label", certificate.label}});
    }
    return {{"format", formatName},
            {"version", formatVersion},
            {"nextItem", contents.nextItem},
            {"keys", keys},
            {"certificates", certificates}};
}

Contents fromJSON(const json& value) {
    if (value.at("format").get<std::string>() != formatName ||
        value.at("version").get<int>() != formatVersion) {
        throw std::invalid_argument("not a keychain of this format");
    }
    Contents contents;
    contents.nextItem = value.at("nextItem").get<std::uint64_t>();
    for (const auto& entry : value.at("keys")) {
        StoredKey key;
        key.item = entry.at("item").get<std::uint64_t>();
        KeyAttributes& a = key.attributes;
        a.keyClass = entry.at("keyClass").get<std::string>() == "private" ? KeyClass::privateKey
                                                                          : KeyClass::publicKey;
        a.keyType = keyTypeNamed(entry.at("keyType").get<std::string>());
        a.keySizeInBits = entry.at("keySizeInBits").get<int>();
        a.applicationLabel = unhex(entry.at("applicationLabel"));
        a.label = entry.at("label").get<std::string>();
        a.permanent = entry.at("permanent").get<bool>();
        a.sensitive = entry.at("sensitive").get<bool>();
        a.extractable = entry.at("extractable").get<bool>();
        const json& material = entry.at("material");
        key.nonce = unhex(material.at("nonce"));
        key.sealed = unhex(material.at("sealed"));
        key.tag = unhex(material.at("tag"));
        key.access = accessFromJSON(entry.at("access"));
        contents.keys.push_back(std::move(key));
    }
    for (const auto& entry : value.at("certificates")) {
        StoredCertificate certificate;
        certificate.item = entry.at("item").get<std::uint64_t>();
        certificate.der = unhex(entry.at("der"));
        certificate.publicKeyHash = unhex(entry.at("publicKeyHash"));
        certificate.label = entry.at("label").get<std::string>();
        contents.certificates.push_back(std::move(certificate));
    }
    return contents;
}

thread_local std::string lastFileFailure;

std::optional<SecretBytes> systemKey() {
    auto text = fs::readFile(systemKeyPath);
    if (!text) {
        if (!text.error().missing()) fileFailed(text.error().message);
        return std::nullopt;
    }
    std::optional<SecretBytes> key;
    if (text->size() == systemKeyBytes) {
        key.emplace(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
    }
    cleanse(*text);
    return key;
}

}  // namespace

std::mutex& mutex() {
    static std::mutex lock;
    return lock;
}

OSStatus fileFailed(std::string text) {
    lastFileFailure = std::move(text);
    return errSecIO;
}

Result<Contents> load(std::string_view macPath) {
    auto text = fs::readFile(macPath);
    if (!text) {
        // Unreadable is not missing: a keychain that cannot be read holds what it held.
        if (!text.error().missing()) return failWith<OSStatus>(fileFailed(text.error().message));
        return failWith<OSStatus>(errSecNoSuchKeychain);
    }
    try {
        return fromJSON(json::parse(*text));
    } catch (const std::exception&) {
        return failWith<OSStatus>(errSecInvalidKeychain);
    }
}

OSStatus save(std::string_view macPath, const Contents& contents) {
    if (auto written = fs::writeAtomic(macPath, toJSON(contents).dump(), 0600); !written)
        return fileFailed(written.error().message);
    return errSecSuccess;
}

OSStatus ensureSystemKey() {
    lastFileFailure.clear();
    auto there = fs::present(systemKeyPath);
    if (!there) return fileFailed(there.error().message);
    if (*there) {
        if (systemKey()) return errSecSuccess;
        return lastFileFailure.empty() ? errSecInvalidKeychain : errSecIO;
    }
    std::string directory(systemKeyPath.substr(0, systemKeyPath.rfind('/')));
    if (auto made = fs::createDirectories(directory, 0755); !made)
        return fileFailed(made.error().message);
    std::string key(systemKeyBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) !=
        1) {
        return errSecAllocate;
    }
    auto created = fs::createWithContents(systemKeyPath, key, 0600);
    cleanse(key);
    // Another process may have made it first; what counts is that a usable one is there.
    if (!created) return systemKey() ? errSecSuccess : fileFailed(created.error().message);
    return errSecSuccess;
}

bool seal(const SecretBytes& pkcs8, std::uint64_t item, StoredKey& into) {
    auto key = systemKey();
    if (!key) return false;
    Bytes nonce(nonceBytes);
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) return false;
    std::string associated = "keychain item " + std::to_string(item);
    CipherPtr context(EVP_CIPHER_CTX_new());
    Bytes sealed(pkcs8.size());
    Bytes tag(tagBytes);
    int length = 0;
    if (!context ||
        EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce.data()) !=
            1 ||
        EVP_EncryptUpdate(context.get(), nullptr, &length,
                          reinterpret_cast<const unsigned char*>(associated.data()),
                          static_cast<int>(associated.size())) != 1 ||
        EVP_EncryptUpdate(context.get(), sealed.data(), &length, pkcs8.data(),
                          static_cast<int>(pkcs8.size())) != 1 ||
        EVP_EncryptFinal_ex(context.get(), sealed.data() + length, &length) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()),
                            tag.data()) != 1) {
        return false;
    }
    into.nonce = std::move(nonce);
    into.sealed = std::move(sealed);
    into.tag = std::move(tag);
    return true;
}

std::optional<SecretBytes> unseal(const StoredKey& stored) {
    auto key = systemKey();
    if (!key || stored.nonce.size() != nonceBytes || stored.tag.size() != tagBytes) {
        return std::nullopt;
    }
    std::string associated = "keychain item " + std::to_string(stored.item);
    CipherPtr context(EVP_CIPHER_CTX_new());
    SecretBytes plain(stored.sealed.size());
    Bytes tag = stored.tag;
    int length = 0;
    if (!context ||
        EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key->data(),
                           stored.nonce.data()) != 1 ||
        EVP_DecryptUpdate(context.get(), nullptr, &length,
                          reinterpret_cast<const unsigned char*>(associated.data()),
                          static_cast<int>(associated.size())) != 1 ||
        EVP_DecryptUpdate(context.get(), plain.data(), &length, stored.sealed.data(),
                          static_cast<int>(stored.sealed.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                            tag.data()) != 1 ||
        EVP_DecryptFinal_ex(context.get(), plain.data() + length, &length) != 1) {
        return std::nullopt;
    }
    return plain;
}

}  // namespace ulvex::platform::security::store

namespace ulvex::platform::security {

std::string keychainFileFailure() {
    return store::lastFileFailure;
}

}  // namespace ulvex::platform::security
