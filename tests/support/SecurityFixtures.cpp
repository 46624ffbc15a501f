#include "support/SecurityFixtures.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "platform/codesign_openssl.h"

namespace ulvex::testing {
namespace {

using platform::codesign::detail::Deleter;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;

void require(bool condition, const char* what) {
    if (!condition) throw std::runtime_error(std::string("test fixture: ") + what);
}

KeyPtr generate(KeyKind kind) {
    switch (kind) {
        case KeyKind::rsa2048:
            return KeyPtr(EVP_RSA_gen(2048));
        case KeyKind::p256:
            return KeyPtr(EVP_EC_gen("P-256"));
        case KeyKind::p384:
            return KeyPtr(EVP_EC_gen("P-384"));
        case KeyKind::p521:
            return KeyPtr(EVP_EC_gen("P-521"));
        case KeyKind::p224:
            return KeyPtr(EVP_EC_gen("P-224"));
        case KeyKind::ed25519:
            return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    }
    return nullptr;
}

template <typename F>
Bytes encode(F encoder) {
    unsigned char* der = nullptr;
    int length = encoder(&der);
    require(length > 0, "encoding failed");
    Bytes bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

X509Ptr selfSigned(EVP_PKEY* key, long serial, const std::string& name, std::size_t padding) {
    X509Ptr certificate(X509_new());
    require(certificate != nullptr, "X509_new");
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3650L * 24 * 3600);
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), subject);
    X509_set_pubkey(certificate.get(), key);
    if (padding > 0) {
        std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING_free>> value(
            ASN1_OCTET_STRING_new());
        std::string filler(padding, 'x');
        ASN1_OCTET_STRING_set(value.get(), reinterpret_cast<const unsigned char*>(filler.data()),
                              static_cast<int>(filler.size()));
        std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT_free>> oid(
            OBJ_txt2obj("1.3.6.1.4.1.55555.1", 1));
        X509_EXTENSION* extension =
            X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 0, value.get());
        X509_add_ext(certificate.get(), extension, -1);
        X509_EXTENSION_free(extension);
    }
    bool ed = EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519;
    require(X509_sign(certificate.get(), key, ed ? nullptr : EVP_sha256()) > 0, "X509_sign");
    return certificate;
}

Bytes derOf(X509* certificate) {
    return encode([&](unsigned char** out) { return i2d_X509(certificate, out); });
}

KeyPtr keyOf(const TestIdentity& identity) {
    const unsigned char* cursor = identity.keyDER.data();
    KeyPtr key(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(identity.keyDER.size())));
    require(key != nullptr, "key of a test identity");
    return key;
}

X509Ptr certificateOf(const Bytes& der) {
    const unsigned char* cursor = der.data();
    X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    require(certificate != nullptr, "certificate of a test identity");
    return certificate;
}

}  // namespace

const TestIdentity& testIdentity(KeyKind kind, int index) {
    static std::mutex mutex;
    static std::map<std::pair<int, int>, std::unique_ptr<TestIdentity>> made;
    std::lock_guard lock(mutex);
    auto& slot = made[{static_cast<int>(kind), index}];
    if (slot) return *slot;
    KeyPtr key = generate(kind);
    require(key != nullptr, "key generation");
    auto identity = std::make_unique<TestIdentity>();
    identity->kind = kind;
    if (kind != KeyKind::ed25519) {
        identity->keyDER =
            encode([&](unsigned char** out) { return i2d_PrivateKey(key.get(), out); });
    } else {
        std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO_free>> info(
            EVP_PKEY2PKCS8(key.get()));
        identity->keyDER =
            encode([&](unsigned char** out) { return i2d_PKCS8_PRIV_KEY_INFO(info.get(), out); });
    }
    auto certificate =
        selfSigned(key.get(), 1000 + index, "ULVEX test identity " + std::to_string(index), 0);
    identity->certificateDER = derOf(certificate.get());
    BIOPtr pem(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(pem.get(), certificate.get());
    char* data = nullptr;
    long size = BIO_get_mem_data(pem.get(), &data);
    identity->certificatePEM.assign(data, static_cast<std::size_t>(size));
    slot = std::move(identity);
    return *slot;
}

Bytes reissuedCertificate(const TestIdentity& identity, long serial) {
    KeyPtr key = keyOf(identity);
    return derOf(selfSigned(key.get(), serial, "ULVEX reissued identity", 0).get());
}

Bytes certificateOfSize(std::size_t size) {
    const TestIdentity& identity = testIdentity(KeyKind::ed25519);
    KeyPtr key = keyOf(identity);
    // Ed25519 signatures have one length, so the size grows with the padding alone; where a
    // length field gains a byte the size skips one, and a longer name shifts it back.
    for (std::string name = "sized"; name.size() < 10; name += 'x') {
        auto sizeWith = [&](std::size_t padding) {
            return derOf(selfSigned(key.get(), 7, name, padding).get()).size();
        };
        std::size_t low = 1, high = size;
        require(sizeWith(low) < size, "certificate size too small");
        while (low + 1 < high) {  // sizeWith(low) < size <= sizeWith(high)
            std::size_t middle = (low + high) / 2;
            (sizeWith(middle) < size ? low : high) = middle;
        }
        Bytes der = derOf(selfSigned(key.get(), 7, name, high).get());
        if (der.size() == size) return der;
    }
    require(false, "no padding gives that certificate size");
    return {};
}

Bytes makePKCS12(const std::vector<const TestIdentity*>& identities, const std::string& passphrase,
                 const std::vector<Bytes>& extraCertificates, const PKCS12Shape& shape) {
    STACK_OF(PKCS12_SAFEBAG)* certificateBags = nullptr;
    STACK_OF(PKCS12_SAFEBAG)* keyBags = nullptr;
    const std::string bagPassphrase = shape.bagPassphrase.value_or(passphrase);
    const char* pass = bagPassphrase.c_str();
    unsigned char id = 1;
    for (const auto* identity : identities) {
        KeyPtr key = keyOf(*identity);
        X509Ptr certificate = certificateOf(identity->certificateDER);
        PKCS12_SAFEBAG* certificateBag = PKCS12_add_cert(&certificateBags, certificate.get());
        PKCS12_SAFEBAG* keyBag =
            PKCS12_add_key(&keyBags, key.get(), 0, PKCS12_DEFAULT_ITER, NID_aes_256_cbc, pass);
        require(certificateBag != nullptr && keyBag != nullptr, "PKCS#12 bags");
        PKCS12_add_localkeyid(certificateBag, &id, 1);
        PKCS12_add_localkeyid(keyBag, &id, 1);
        PKCS12_add_friendlyname_utf8(keyBag, "test identity", -1);
        ++id;
    }
    for (const auto& der : extraCertificates) {
        X509Ptr certificate = certificateOf(der);
        require(PKCS12_add_cert(&certificateBags, certificate.get()) != nullptr, "extra bag");
    }
    STACK_OF(PKCS7)* safes = nullptr;
    if (certificateBags != nullptr) {
        require(PKCS12_add_safe(&safes, certificateBags, NID_aes_256_cbc, PKCS12_DEFAULT_ITER,
                                pass) == 1,
                "certificate safe");
    }
    if (keyBags != nullptr) {
        require(PKCS12_add_safe(&safes, keyBags, -1, 0, nullptr) == 1, "key safe");
    }
    sk_PKCS12_SAFEBAG_pop_free(certificateBags, PKCS12_SAFEBAG_free);
    sk_PKCS12_SAFEBAG_pop_free(keyBags, PKCS12_SAFEBAG_free);
    std::unique_ptr<PKCS12, Deleter<PKCS12_free>> p12(PKCS12_add_safes(safes, 0));
    sk_PKCS7_pop_free(safes, PKCS7_free);
    require(p12 != nullptr, "PKCS12_add_safes");
    if (shape.integrityCheck) {
        require(PKCS12_set_mac(p12.get(), passphrase.c_str(), -1, nullptr, 0, PKCS12_DEFAULT_ITER,
                               EVP_sha256()) == 1,
                "PKCS12_set_mac");
    }
    return encode([&](unsigned char** out) { return i2d_PKCS12(p12.get(), out); });
}

}  // namespace ulvex::testing
