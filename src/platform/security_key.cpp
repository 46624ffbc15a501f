// Keys: attributes and external forms of OpenSSL keys, and keychain keys as references.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "platform/security_openssl.h"

namespace ulvex::platform::security {
namespace detail {
namespace {

using BNPtr = std::unique_ptr<BIGNUM, codesign::detail::Deleter<BN_clear_free>>;
using PKCS8Ptr =
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, codesign::detail::Deleter<PKCS8_PRIV_KEY_INFO_free>>;

// The framework's prime-field curves are the NIST ones; any other curve over a prime field
// (secp256k1, Brainpool) is a key type it does not have, whatever its width.
bool isFrameworkCurve(EVP_PKEY* key) {
    char group[80] = {};
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       nullptr) != 1) {
        return false;  // explicit parameters: no named curve
    }
    int curve = OBJ_sn2nid(group);
    if (curve == NID_undef) curve = EC_curve_nist2nid(group);
    switch (curve) {
        case NID_X9_62_prime192v1:
        case NID_secp224r1:
        case NID_X9_62_prime256v1:
        case NID_secp384r1:
        case NID_secp521r1:
            return true;
        default:
            return false;
    }
}

KeyType typeOf(EVP_PKEY* key) {
    switch (EVP_PKEY_get_base_id(key)) {
        case EVP_PKEY_RSA:
            return KeyType::rsa;
        case EVP_PKEY_EC:
            return isFrameworkCurve(key) ? KeyType::ecSECPrimeRandom : KeyType::other;
        default:
            return KeyType::other;
    }
}

// Bytes of one coordinate or scalar, left-padded to the field's width.
bool appendPadded(EVP_PKEY* key, const char* name, std::size_t width, std::uint8_t* out) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return false;
    BNPtr number(raw);
    return BN_bn2binpad(number.get(), out, static_cast<int>(width)) == static_cast<int>(width);
}

std::size_t fieldWidth(EVP_PKEY* key) {
    return static_cast<std::size_t>((EVP_PKEY_get_bits(key) + 7) / 8);
}

// ANSI X9.63: 04 || X || Y, and K for the private form; each the field's width.
std::optional<SecretBytes> x963Form(EVP_PKEY* key, bool withPrivateScalar) {
    std::size_t n = fieldWidth(key);
    SecretBytes form(1 + (withPrivateScalar ? 3 : 2) * n);
    form.data()[0] = 0x04;
    if (!appendPadded(key, OSSL_PKEY_PARAM_EC_PUB_X, n, form.data() + 1) ||
        !appendPadded(key, OSSL_PKEY_PARAM_EC_PUB_Y, n, form.data() + 1 + n) ||
        (withPrivateScalar &&
         !appendPadded(key, OSSL_PKEY_PARAM_PRIV_KEY, n, form.data() + 1 + 2 * n))) {
        return std::nullopt;
    }
    return form;
}

}  // namespace

Key makeKey(EVPKeyPtr key, KeyClass keyClass) {
    auto state = std::make_shared<Key::State>();
    state->key = std::move(key);
    state->keyClass = keyClass;
    return Key(std::move(state));
}

Key makeKeychainKey(ItemReference item, KeyAttributes recorded) {
    auto state = std::make_shared<Key::State>();
    state->keyClass = recorded.keyClass;
    state->item = std::move(item);
    state->recorded = std::move(recorded);
    return Key(std::move(state));
}

Bytes sha1(std::span<const std::uint8_t> bytes) {
    Bytes digest(SHA_DIGEST_LENGTH);
    SHA1(bytes.data(), bytes.size(), digest.data());
    return digest;
}

std::optional<Bytes> publicExternalForm(EVP_PKEY* key) {
    switch (typeOf(key)) {
        case KeyType::rsa: {
            unsigned char* der = nullptr;
            int length = i2d_PublicKey(key, &der);
            if (length <= 0) return std::nullopt;
            Bytes form(der, der + length);
            OPENSSL_free(der);
            return form;
        }
        case KeyType::ecSECPrimeRandom: {
            auto form = x963Form(key, false);
            if (!form) return std::nullopt;
            return Bytes(form->view().begin(), form->view().end());
        }
        case KeyType::other:
            break;
    }
    return std::nullopt;
}

std::optional<SecretBytes> privateExternalForm(EVP_PKEY* key) {
    switch (typeOf(key)) {
        case KeyType::rsa: {
            int length = i2d_PrivateKey(key, nullptr);
            if (length <= 0) return std::nullopt;
            SecretBytes form(static_cast<std::size_t>(length));
            unsigned char* cursor = form.data();
            if (i2d_PrivateKey(key, &cursor) != length) return std::nullopt;
            return form;
        }
        case KeyType::ecSECPrimeRandom:
            return x963Form(key, true);
        case KeyType::other:
            break;
    }
    return std::nullopt;
}

std::optional<KeyAttributes> attributesOf(EVP_PKEY* key, KeyClass keyClass) {
    auto publicForm = publicExternalForm(key);
    KeyAttributes attributes;
    attributes.keyClass = keyClass;
    attributes.keyType = typeOf(key);
    attributes.keySizeInBits = EVP_PKEY_get_bits(key);
    // A key without an external form (a type the framework does not speak) still has a label.
    if (publicForm) {
        attributes.applicationLabel = sha1(*publicForm);
    } else {
        unsigned char* der = nullptr;
        int length = i2d_PUBKEY(key, &der);
        if (length <= 0) return std::nullopt;
        attributes.applicationLabel = sha1({der, static_cast<std::size_t>(length)});
        OPENSSL_free(der);
    }
    return attributes;
}

EVPKeyPtr parsePrivateKey(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return nullptr;
    const unsigned char* cursor = bytes.data();
    // PKCS#8 first; then the type-specific forms, whole input only.
    PKCS8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(bytes.size())));
    if (info && cursor == bytes.data() + bytes.size()) {
        EVPKeyPtr key(EVP_PKCS82PKEY(info.get()));
        if (key) return key;
    }
    ERR_clear_error();
    for (int type : {EVP_PKEY_RSA, EVP_PKEY_EC}) {
        cursor = bytes.data();
        EVPKeyPtr key(d2i_PrivateKey(type, nullptr, &cursor, static_cast<long>(bytes.size())));
        if (key && cursor == bytes.data() + bytes.size()) return key;
        ERR_clear_error();
    }
    return nullptr;
}

std::optional<SecretBytes> pkcs8Of(EVP_PKEY* key) {
    PKCS8Ptr info(EVP_PKEY2PKCS8(key));
    if (!info) return std::nullopt;
    int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
    if (length <= 0) return std::nullopt;
    SecretBytes der(static_cast<std::size_t>(length));
    unsigned char* cursor = der.data();
    if (i2d_PKCS8_PRIV_KEY_INFO(info.get(), &cursor) != length) return std::nullopt;
    return der;
}

}  // namespace detail

Bytes sha1Digest(std::span<const std::uint8_t> bytes) {
    return detail::sha1(bytes);
}

std::optional<KeyAttributes> Key::attributes() const {
    if (state_->item) return state_->recorded;
    if (!state_->key) return std::nullopt;
    return detail::attributesOf(state_->key.get(), state_->keyClass);
}

std::optional<SecretBytes> Key::externalRepresentation() const {
    if (state_->item) {
        if (state_->recorded.sensitive || !state_->recorded.extractable) return std::nullopt;
        auto material = detail::keychainKeyMaterial(*state_->item);
        if (!material) return std::nullopt;
        return detail::privateExternalForm(material.get());
    }
    if (!state_->key) return std::nullopt;
    if (state_->keyClass == KeyClass::privateKey) {
        return detail::privateExternalForm(state_->key.get());
    }
    auto form = detail::publicExternalForm(state_->key.get());
    if (!form) return std::nullopt;
    return SecretBytes(form->data(), form->size());
}

const ItemReference* Key::item() const {
    return state_->item ? &*state_->item : nullptr;
}

}  // namespace ulvex::platform::security
