#include "support/SecurityFixtures.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "platform/codesign_openssl.h"
#include "support/Launch.h"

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
        case KeyKind::secp256k1:
            return KeyPtr(EVP_EC_gen("secp256k1"));
        case KeyKind::brainpoolP256r1:
            return KeyPtr(EVP_EC_gen("brainpoolP256r1"));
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

namespace {

void setIterations(X509_ALGOR* algorithm, std::int64_t iterations);

// A DER length.
void appendLength(Bytes& der, std::size_t length) {
    if (length < 0x80) {
        der.push_back(static_cast<std::uint8_t>(length));
        return;
    }
    Bytes digits;
    for (; length != 0; length >>= 8)
        digits.insert(digits.begin(), static_cast<std::uint8_t>(length & 0xff));
    der.push_back(static_cast<std::uint8_t>(0x80 | digits.size()));
    der.insert(der.end(), digits.begin(), digits.end());
}

Bytes tagged(std::uint8_t tag, const Bytes& contents) {
    Bytes der{tag};
    appendLength(der, contents.size());
    der.insert(der.end(), contents.begin(), contents.end());
    return der;
}

// A safe-contents bag holding these bags (OpenSSL reads such a bag but makes none).
PKCS12_SAFEBAG* safeContentsBag(const STACK_OF(PKCS12_SAFEBAG) * bags) {
    Bytes inner = encode([&](unsigned char** out) {
        return ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE*>(bags), out,
                             ASN1_ITEM_rptr(PKCS12_SAFEBAGS));
    });
    Bytes body = encode(
        [](unsigned char** out) { return i2d_ASN1_OBJECT(OBJ_nid2obj(NID_safeContentsBag), out); });
    const Bytes value = tagged(0xa0, inner);  // [0] EXPLICIT
    body.insert(body.end(), value.begin(), value.end());
    const Bytes bag = tagged(0x30, body);
    const unsigned char* cursor = bag.data();
    PKCS12_SAFEBAG* decoded = d2i_PKCS12_SAFEBAG(nullptr, &cursor, static_cast<long>(bag.size()));
    require(decoded != nullptr, "safe-contents bag");
    return decoded;
}

}  // namespace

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
            PKCS12_add_key(&keyBags, key.get(), 0, shape.iterations, NID_aes_256_cbc, pass);
        require(certificateBag != nullptr && keyBag != nullptr, "PKCS#12 bags");
        if (shape.keyBagIterations) {
            X509_ALGOR* algorithm = nullptr;
            X509_SIG_getm(const_cast<X509_SIG*>(PKCS12_SAFEBAG_get0_pkcs8(keyBag)), &algorithm,
                          nullptr);
            setIterations(algorithm, *shape.keyBagIterations);
        }
        PKCS12_add_localkeyid(certificateBag, &id, 1);
        PKCS12_add_localkeyid(keyBag, &id, 1);
        PKCS12_add_friendlyname_utf8(keyBag, "test identity", -1);
        ++id;
    }
    for (const auto& der : extraCertificates) {
        X509Ptr certificate = certificateOf(der);
        require(PKCS12_add_cert(&certificateBags, certificate.get()) != nullptr, "extra bag");
    }
    if (keyBags != nullptr && shape.keyPlace == KeyPlace::nestedSafeContents) {
        PKCS12_SAFEBAG* nested = safeContentsBag(keyBags);
        sk_PKCS12_SAFEBAG_pop_free(keyBags, PKCS12_SAFEBAG_free);
        keyBags = sk_PKCS12_SAFEBAG_new_null();
        require(keyBags != nullptr && sk_PKCS12_SAFEBAG_push(keyBags, nested) > 0, "nested bag");
    } else if (keyBags != nullptr && shape.keyPlace == KeyPlace::encryptedSafe) {
        while (sk_PKCS12_SAFEBAG_num(keyBags) > 0)
            require(sk_PKCS12_SAFEBAG_push(certificateBags, sk_PKCS12_SAFEBAG_shift(keyBags)) > 0,
                    "key bag in the encrypted safe");
        sk_PKCS12_SAFEBAG_free(keyBags);
        keyBags = nullptr;
    }
    STACK_OF(PKCS7)* safes = nullptr;
    if (certificateBags != nullptr) {
        require(
            PKCS12_add_safe(&safes, certificateBags, NID_aes_256_cbc, shape.iterations, pass) == 1,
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
        require(PKCS12_set_mac(p12.get(), passphrase.c_str(), -1, nullptr, 0, shape.iterations,
                               EVP_sha256()) == 1,
                "PKCS12_set_mac");
    }
    return encode([&](unsigned char** out) { return i2d_PKCS12(p12.get(), out); });
}

namespace {

template <typename T>
T* unpacked(const ASN1_TYPE* parameter, const ASN1_ITEM* it) {
    T* value = static_cast<T*>(ASN1_TYPE_unpack_sequence(it, parameter));
    require(value != nullptr, "algorithm parameters");
    return value;
}

// A PKCS#12 or PKCS#5 v1 scheme's count, or the PBKDF2 count of a PBES2 one.
void setIterations(X509_ALGOR* algorithm, std::int64_t iterations) {
    if (OBJ_obj2nid(algorithm->algorithm) != NID_pbes2) {
        PBEPARAM* parameters = unpacked<PBEPARAM>(algorithm->parameter, ASN1_ITEM_rptr(PBEPARAM));
        require(ASN1_INTEGER_set_int64(parameters->iter, iterations) == 1, "PBE count");
        require(ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBEPARAM), parameters,
                                        &algorithm->parameter) != nullptr,
                "PBE parameters");
        PBEPARAM_free(parameters);
        return;
    }
    PBE2PARAM* scheme = unpacked<PBE2PARAM>(algorithm->parameter, ASN1_ITEM_rptr(PBE2PARAM));
    PBKDF2PARAM* derivation =
        unpacked<PBKDF2PARAM>(scheme->keyfunc->parameter, ASN1_ITEM_rptr(PBKDF2PARAM));
    require(ASN1_INTEGER_set_int64(derivation->iter, iterations) == 1, "PBKDF2 count");
    require(ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), derivation,
                                    &scheme->keyfunc->parameter) != nullptr &&
                ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBE2PARAM), scheme, &algorithm->parameter) !=
                    nullptr,
            "PBES2 parameters");
    PBKDF2PARAM_free(derivation);
    PBE2PARAM_free(scheme);
}

}  // namespace

Bytes withIterations(const Bytes& pkcs12, IterationSite site, std::int64_t iterations) {
    const unsigned char* cursor = pkcs12.data();
    std::unique_ptr<PKCS12, Deleter<PKCS12_free>> p12(
        d2i_PKCS12(nullptr, &cursor, static_cast<long>(pkcs12.size())));
    require(p12 != nullptr, "PKCS#12 to rewrite");
    if (site == IterationSite::mac) {
        const ASN1_INTEGER* count = nullptr;
        PKCS12_get0_mac(nullptr, nullptr, nullptr, &count, p12.get());
        require(count != nullptr, "a MAC count");
        require(ASN1_INTEGER_set_int64(const_cast<ASN1_INTEGER*>(count), iterations) == 1,
                "MAC count");
    } else {
        STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12.get());
        require(safes != nullptr, "safes");
        bool rewritten = false;
        for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
            PKCS7* safe = sk_PKCS7_value(safes, i);
            int type = OBJ_obj2nid(safe->type);
            if (site == IterationSite::certificateSafe && type == NID_pkcs7_encrypted) {
                setIterations(safe->d.encrypted->enc_data->algorithm, iterations);
                rewritten = true;
            } else if (site == IterationSite::keyBag && type == NID_pkcs7_data) {
                STACK_OF(PKCS12_SAFEBAG)* bags = PKCS12_unpack_p7data(safe);
                require(bags != nullptr, "bags");
                for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags); ++j) {
                    PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, j);
                    if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag) continue;
                    X509_ALGOR* algorithm = nullptr;
                    X509_SIG_getm(const_cast<X509_SIG*>(PKCS12_SAFEBAG_get0_pkcs8(bag)), &algorithm,
                                  nullptr);
                    setIterations(algorithm, iterations);
                    rewritten = true;
                }
                PKCS7* repacked = PKCS12_pack_p7data(bags);
                sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
                require(repacked != nullptr, "repacked safe");
                sk_PKCS7_set(safes, i, repacked);
                PKCS7_free(safe);
            }
        }
        require(rewritten, "a place with that count");
        require(PKCS12_pack_authsafes(p12.get(), safes) == 1, "repacked safes");
        sk_PKCS7_pop_free(safes, PKCS7_free);
    }
    return encode([&](unsigned char** out) { return i2d_PKCS12(p12.get(), out); });
}

std::optional<Bytes> legacyPKCS12(const TestIdentity& identity, const std::string& passphrase,
                                  std::string& why) {
    const char* openssl = "/usr/bin/openssl";
    if (::access(openssl, X_OK) != 0) {
        why = "no openssl command line at /usr/bin/openssl";
        return std::nullopt;
    }
    char pattern[] = "/tmp/ulvex-legacy-p12.XXXXXX";
    require(::mkdtemp(pattern) != nullptr, "mkdtemp");
    const std::string directory = pattern;
    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(directory + "/" + name, std::ios::binary) << text;
        return directory + "/" + name;
    };
    KeyPtr key = keyOf(identity);
    BIOPtr pem(BIO_new(BIO_s_mem()));
    require(
        PEM_write_bio_PrivateKey(pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "key PEM");
    char* data = nullptr;
    long size = BIO_get_mem_data(pem.get(), &data);
    const std::string keyPath = write("key.pem", std::string(data, static_cast<std::size_t>(size)));
    const std::string certificatePath = write("certificate.pem", identity.certificatePEM);
    const std::string passPath = write("pass", passphrase);
    const std::string out = directory + "/identity.p12";
    const std::string passArgument = "file:" + passPath;
    const char* argv[] = {openssl,    "pkcs12",
                          "-export",  "-legacy",
                          "-inkey",   keyPath.c_str(),
                          "-in",      certificatePath.c_str(),
                          "-passout", passArgument.c_str(),
                          "-out",     out.c_str(),
                          nullptr};
    LaunchSpec spec{.command = {}, .stdoutFd = discardedStream, .stderrFd = discardedStream};
    for (const char* const* word = argv; *word != nullptr; ++word)
        spec.command.emplace_back(*word);
    const pid_t pid = launch(spec);
    require(pid >= 0, "start openssl");
    const int status = waitToEnd(pid);
    std::optional<Bytes> made;
    if (status == 0) {
        std::ifstream in(out, std::ios::binary);
        made = Bytes(std::istreambuf_iterator<char>(in), {});
    } else {
        why = "openssl pkcs12 -export -legacy failed (status " + std::to_string(status) + ")";
    }
    std::filesystem::remove_all(directory);
    return made;
}

}  // namespace ulvex::testing
