// PKCS#12 import to memory: every bag of the blob walked, keys paired with their certificates.
#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include <algorithm>

#include "platform/security_openssl.h"
#include "platform/security_pkcs12_bounds.h"

namespace ulvex::platform::security {
namespace {

using codesign::detail::Deleter;
using detail::EVPKeyPtr;
using detail::X509Ptr;

using PKCS12Ptr = std::unique_ptr<PKCS12, Deleter<PKCS12_free>>;
using PKCS8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO_free>>;

void freeSafes(STACK_OF(PKCS7) * safes) {
    sk_PKCS7_pop_free(safes, PKCS7_free);
}
void freeBags(STACK_OF(PKCS12_SAFEBAG) * bags) {
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
}
using SafesPtr = std::unique_ptr<STACK_OF(PKCS7), Deleter<freeSafes>>;
using BagsPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), Deleter<freeBags>>;

struct FoundKey {
    EVPKeyPtr key;
    std::optional<std::string> label;
};

struct Contents {
    std::vector<FoundKey> keys;
    std::vector<X509Ptr> certificates;
    std::string refusal;  // why the work was refused, when it was
};

// The passphrase as OpenSSL takes it: null for "no password" (an empty passphrase may have been
// encoded either way).
struct Password {
    const char* text;
    int length;
    // A bag that does not decrypt after the integrity check accepted the passphrase uses an
    // algorithm this import does not offer; without that check it means a wrong passphrase.
    OSStatus undecryptable = errSecAuthFailed;
};

std::optional<std::string> friendlyName(const PKCS12_SAFEBAG* bag) {
    char* name = PKCS12_get_friendlyname(const_cast<PKCS12_SAFEBAG*>(bag));
    if (name == nullptr) return std::nullopt;
    std::string text(name);
    OPENSSL_free(name);
    return text;
}

// errSecSuccess, or why the bags could not be read.
OSStatus collect(const STACK_OF(PKCS12_SAFEBAG) * bags, Password password, Contents& contents,
                 int depth) {
    if (depth > detail::maxPKCS12Nesting) return errSecDecode;
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
            case NID_keyBag: {
                const PKCS8_PRIV_KEY_INFO* info = PKCS12_SAFEBAG_get0_p8inf(bag);
                EVPKeyPtr key(info != nullptr ? EVP_PKCS82PKEY(info) : nullptr);
                if (!key) return errSecDecode;
                contents.keys.push_back({std::move(key), friendlyName(bag)});
                break;
            }
            case NID_pkcs8ShroudedKeyBag: {
                PKCS8Ptr info(PKCS12_decrypt_skey_ex(bag, password.text, password.length,
                                                     detail::pkcs12LibraryContext(), nullptr));
                if (!info) return password.undecryptable;
                EVPKeyPtr key(EVP_PKCS82PKEY(info.get()));
                if (!key) return errSecDecode;
                contents.keys.push_back({std::move(key), friendlyName(bag)});
                break;
            }
            case NID_certBag: {
                if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) break;
                X509Ptr certificate(PKCS12_SAFEBAG_get1_cert(bag));
                if (!certificate) return errSecDecode;
                contents.certificates.push_back(std::move(certificate));
                break;
            }
            case NID_safeContentsBag: {
                OSStatus status =
                    collect(PKCS12_SAFEBAG_get0_safes(bag), password, contents, depth + 1);
                if (status != errSecSuccess) return status;
                break;
            }
            default:
                break;  // CRL and secret bags carry nothing an identity needs
        }
    }
    return errSecSuccess;
}

OSStatus collect(const STACK_OF(PKCS7) * safes, Password password, detail::WorkBudget& budget,
                 Contents& contents) {
    for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
        PKCS7* safe = sk_PKCS7_value(safes, i);
        BagsPtr bags;
        switch (OBJ_obj2nid(safe->type)) {
            case NID_pkcs7_data:
                bags.reset(PKCS12_unpack_p7data(safe));
                if (!bags) return errSecDecode;
                break;
            case NID_pkcs7_encrypted:
                bags.reset(PKCS12_unpack_p7encdata(safe, password.text, password.length));
                if (!bags) return password.undecryptable;
                // Keys shrouded inside an encrypted safe were out of sight until now.
                if (auto why = detail::refusedWork(bags.get(), budget); !why) {
                    contents.refusal = std::move(why.error().message);
                    return errSecDecode;
                }
                break;
            default:
                continue;  // public-key protected safes are not used for identities
        }
        OSStatus status = collect(bags.get(), password, contents, 0);
        if (status != errSecSuccess) return status;
    }
    return errSecSuccess;
}

// DER PKCS#12 into a structure whose algorithms come from the PKCS#12 library context (the
// MAC and the encrypted safes take it from there); null when it does not decode.
PKCS12Ptr decodePKCS12(std::span<const std::uint8_t> blob) {
    PKCS12* p12 = PKCS12_init_ex(NID_pkcs7_data, detail::pkcs12LibraryContext(), nullptr);
    if (p12 == nullptr) return nullptr;
    const unsigned char* cursor = blob.data();
    // On failure the structure is freed and the pointer cleared.
    if (d2i_PKCS12(&p12, &cursor, static_cast<long>(blob.size())) == nullptr) return nullptr;
    return PKCS12Ptr(p12);
}

Bytes derOf(X509* certificate) {
    unsigned char* der = nullptr;
    int length = i2d_X509(certificate, &der);
    if (length <= 0) return {};
    Bytes bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

Certificate certificateOf(const X509Ptr& certificate) {
    X509_up_ref(certificate.get());
    return detail::makeCertificate(X509Ptr(certificate.get()), derOf(certificate.get()),
                                   std::nullopt);
}

}  // namespace

Result<std::vector<ImportedItem>> importPKCS12ToMemory(std::span<const std::uint8_t> blob,
                                                       std::string_view passphrase,
                                                       std::string* refusal) {
    if (blob.empty()) return failWith<OSStatus>(errSecParam);
    auto refuse = [&](std::string why) -> Result<std::vector<ImportedItem>> {
        ERR_clear_error();
        if (refusal != nullptr) *refusal = std::move(why);
        return failWith<OSStatus>(errSecDecode);
    };
    PKCS12Ptr p12 = decodePKCS12(blob);
    if (!p12) {
        ERR_clear_error();
        return failWith<OSStatus>(errSecDecode);
    }
    SafesPtr safes(PKCS12_unpack_authsafes(p12.get()));
    if (!safes) {
        ERR_clear_error();
        return failWith<OSStatus>(errSecDecode);
    }
    // Every derivation in sight is bounded before the first one runs.
    detail::WorkBudget budget;
    if (auto why = detail::refusedWork(p12.get(), safes.get(), budget); !why) {
        return refuse(std::move(why.error().message));
    }

    // The passphrase as OpenSSL takes it, NUL-terminated, in memory that is wiped when freed.
    SecretBytes text(passphrase.size() + 1);
    std::copy(passphrase.begin(), passphrase.end(), text.data());
    Password password{reinterpret_cast<const char*>(text.data()),
                      static_cast<int>(passphrase.size())};
    if (PKCS12_mac_present(p12.get())) {
        bool verified = false;
        if (passphrase.empty() && PKCS12_verify_mac(p12.get(), nullptr, 0) == 1) {
            password = {nullptr, 0, errSecAuthFailed};
            verified = true;
        } else {
            verified = PKCS12_verify_mac(p12.get(), password.text, password.length) == 1;
        }
        if (!verified) {
            ERR_clear_error();
            return failWith<OSStatus>(errSecAuthFailed);
        }
        password.undecryptable = errSecDecode;
    }
    Contents contents;
    OSStatus status = collect(safes.get(), password, budget, contents);
    text.clear();
    ERR_clear_error();
    if (!contents.refusal.empty()) return refuse(std::move(contents.refusal));
    if (status != errSecSuccess) return failWith<OSStatus>(status);

    std::vector<ImportedItem> items;
    std::vector<bool> paired(contents.certificates.size(), false);
    for (auto& found : contents.keys) {
        ImportedItem item;
        item.label = found.label;
        for (std::size_t i = 0; i < contents.certificates.size(); ++i) {
            if (paired[i]) continue;
            EVP_PKEY* certificateKey = X509_get0_pubkey(contents.certificates[i].get());
            if (certificateKey != nullptr && EVP_PKEY_eq(certificateKey, found.key.get()) == 1) {
                paired[i] = true;
                item.identity.emplace(certificateOf(contents.certificates[i]),
                                      detail::makeKey(std::move(found.key), KeyClass::privateKey));
                break;
            }
        }
        ERR_clear_error();
        items.push_back(std::move(item));
    }
    // The certificates no key claimed are the chain of every identity.
    for (auto& item : items) {
        for (std::size_t i = 0; i < contents.certificates.size(); ++i) {
            if (!paired[i]) item.certChain.push_back(certificateOf(contents.certificates[i]));
        }
    }
    return items;
}

}  // namespace ulvex::platform::security
