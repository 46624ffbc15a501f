// The key derivations a PKCS#12 blob asks for, bounded before any of them runs: a few hundred
// bytes can otherwise ask for billions of iterations.
#include "platform/security_pkcs12_bounds.h"

#include <openssl/asn1t.h>
#include <openssl/objects.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include "platform/codesign_openssl.h"
#include "platform/security.h"

namespace ulvex::platform::security::detail {
namespace {

using codesign::detail::Deleter;
using PBEParamPtr = std::unique_ptr<PBEPARAM, Deleter<PBEPARAM_free>>;
using PBE2ParamPtr = std::unique_ptr<PBE2PARAM, Deleter<PBE2PARAM_free>>;
using PBKDF2ParamPtr = std::unique_ptr<PBKDF2PARAM, Deleter<PBKDF2PARAM_free>>;

void freeBags(STACK_OF(PKCS12_SAFEBAG) * bags) {
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
}
using BagsPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), Deleter<freeBags>>;

[[nodiscard]] Expected<void> refusedIterations(const ASN1_INTEGER* iterations, WorkBudget& budget) {
    std::int64_t count = 1;  // absent: one iteration
    if (iterations != nullptr && ASN1_INTEGER_get_int64(&count, iterations) != 1) {
        return fail("an iteration count that does not fit 64 bits is above the bound of " +
                    std::to_string(maxPKCS12Iterations));
    }
    if (count > maxPKCS12Iterations) {
        return fail("an iteration count of " + std::to_string(count) + " is above the bound of " +
                    std::to_string(maxPKCS12Iterations));
    }
    // Many derivations each within the bound must not add up to minutes either.
    budget.left -= std::max<std::int64_t>(count, 1);
    if (budget.left < 0) {
        return fail("its iteration counts add up to more than " +
                    std::to_string(maxPKCS12TotalIterations));
    }
    return {};
}

// The parameters of an algorithm identifier as the structure `it` describes them; null when
// they are no such sequence.
void* parametersOf(const X509_ALGOR* algorithm, const ASN1_ITEM* it) {
    const ASN1_OBJECT* object = nullptr;
    int type = V_ASN1_UNDEF;
    const void* value = nullptr;
    X509_ALGOR_get0(&object, &type, &value, algorithm);
    if (type != V_ASN1_SEQUENCE || value == nullptr) return nullptr;
    return ASN1_item_unpack(static_cast<const ASN1_STRING*>(value), it);
}

// PKCS#12 and PKCS#5 v1 schemes carry a salt and a count; PBES2 names its key derivation,
// which must be PBKDF2 (scrypt's cost has more knobs than a count, and no platform exports it).
Expected<void> refusedWork(const X509_ALGOR* algorithm, WorkBudget& budget) {
    if (algorithm == nullptr) return fail("an encryption without an algorithm");
    const ASN1_OBJECT* object = nullptr;
    X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
    if (OBJ_obj2nid(object) != NID_pbes2) {
        PBEParamPtr parameters(
            static_cast<PBEPARAM*>(parametersOf(algorithm, ASN1_ITEM_rptr(PBEPARAM))));
        if (!parameters) return fail("encryption parameters that do not decode");
        return refusedIterations(parameters->iter, budget);
    }
    PBE2ParamPtr scheme(
        static_cast<PBE2PARAM*>(parametersOf(algorithm, ASN1_ITEM_rptr(PBE2PARAM))));
    if (!scheme || scheme->keyfunc == nullptr) return fail("PBES2 parameters that do not decode");
    X509_ALGOR_get0(&object, nullptr, nullptr, scheme->keyfunc);
    if (OBJ_obj2nid(object) != NID_id_pbkdf2) return fail("a key derivation other than PBKDF2");
    PBKDF2ParamPtr derivation(
        static_cast<PBKDF2PARAM*>(parametersOf(scheme->keyfunc, ASN1_ITEM_rptr(PBKDF2PARAM))));
    if (!derivation) return fail("PBKDF2 parameters that do not decode");
    return refusedIterations(derivation->iter, budget);
}

}  // namespace

Expected<void> refusedWork(const STACK_OF(PKCS12_SAFEBAG) * bags, WorkBudget& budget, int depth) {
    if (depth > maxPKCS12Nesting) return fail("safe contents nested too deep");
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
            case NID_pkcs8ShroudedKeyBag: {
                const X509_SIG* shrouded = PKCS12_SAFEBAG_get0_pkcs8(bag);
                if (shrouded == nullptr) return fail("a key bag that does not decode");
                const X509_ALGOR* algorithm = nullptr;
                X509_SIG_get0(shrouded, &algorithm, nullptr);
                if (auto why = refusedWork(algorithm, budget); !why) return why;
                break;
            }
            case NID_safeContentsBag:
                if (auto why = refusedWork(PKCS12_SAFEBAG_get0_safes(bag), budget, depth + 1);
                    !why) {
                    return why;
                }
                break;
            default:
                break;
        }
    }
    return {};
}

Expected<void> refusedWork(const PKCS12* p12, const STACK_OF(PKCS7) * safes, WorkBudget& budget) {
    if (PKCS12_mac_present(p12)) {
        const ASN1_INTEGER* macIterations = nullptr;
        PKCS12_get0_mac(nullptr, nullptr, nullptr, &macIterations, p12);
        if (auto why = refusedIterations(macIterations, budget); !why) return why;
    }
    for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
        PKCS7* safe = sk_PKCS7_value(safes, i);
        switch (OBJ_obj2nid(safe->type)) {
            case NID_pkcs7_encrypted: {
                if (safe->d.encrypted == nullptr || safe->d.encrypted->enc_data == nullptr) {
                    return fail("an encrypted safe that does not decode");
                }
                if (auto why = refusedWork(safe->d.encrypted->enc_data->algorithm, budget); !why) {
                    return why;
                }
                break;
            }
            case NID_pkcs7_data: {
                BagsPtr bags(PKCS12_unpack_p7data(safe));
                if (!bags) return fail("a safe that does not decode");
                if (auto why = refusedWork(bags.get(), budget); !why) return why;
                break;
            }
            default:
                break;  // not opened by the import
        }
    }
    return {};
}

OSSL_LIB_CTX* pkcs12LibraryContext() {
    static OSSL_LIB_CTX* context = [] {
        OSSL_LIB_CTX* made = OSSL_LIB_CTX_new();
        if (made == nullptr) return made;
        // Without the legacy module (not installed) only the older files fail to open.
        OSSL_PROVIDER_load(made, "default");
        OSSL_PROVIDER_load(made, "legacy");
        ERR_clear_error();
        return made;
    }();
    return context;
}

}  // namespace ulvex::platform::security::detail
