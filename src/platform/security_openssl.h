#pragma once

// Shared by the security sources only: what the public types hold and the OpenSSL forms of keys.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <optional>
#include <span>

#include "platform/codesign_openssl.h"
#include "platform/security.h"

namespace ulvex::platform::security {

struct Key::State {
    codesign::detail::EVPKeyPtr key;  // in memory; null for a keychain item
    KeyClass keyClass = KeyClass::publicKey;
    std::optional<ItemReference> item;
    KeyAttributes recorded;  // a keychain item's attributes as the keychain holds them
};

struct Certificate::State {
    codesign::detail::X509Ptr certificate;
    Bytes der;
    std::optional<ItemReference> item;
};

namespace detail {

using codesign::detail::EVPKeyPtr;
using codesign::detail::X509Ptr;

Key makeKey(EVPKeyPtr key, KeyClass keyClass);
Key makeKeychainKey(ItemReference item, KeyAttributes recorded);
Certificate makeCertificate(X509Ptr certificate, Bytes der, std::optional<ItemReference> item);

Bytes sha1(std::span<const std::uint8_t> bytes);

// The attributes of a key in memory (label empty, not permanent).
std::optional<KeyAttributes> attributesOf(EVP_PKEY* key, KeyClass keyClass);
// PKCS#1 RSAPublicKey for RSA, 04 || X || Y for elliptic curves.
std::optional<Bytes> publicExternalForm(EVP_PKEY* key);
// PKCS#1 RSAPrivateKey for RSA, 04 || X || Y || K for elliptic curves.
std::optional<SecretBytes> privateExternalForm(EVP_PKEY* key);
// PKCS#1, SEC 1 or PKCS#8 DER of a private key; null when it is none of them.
EVPKeyPtr parsePrivateKey(std::span<const std::uint8_t> bytes);
// PKCS#8 DER of a private key, for sealing in a keychain.
std::optional<SecretBytes> pkcs8Of(EVP_PKEY* key);

// The material of an extractable keychain key, unsealed; null when it cannot be had.
EVPKeyPtr keychainKeyMaterial(const ItemReference& item);

}  // namespace detail
}  // namespace ulvex::platform::security
