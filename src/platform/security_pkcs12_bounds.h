#pragma once

// Shared by the PKCS#12 sources only: the work a blob asks for, read before any key is derived,
// and the library context its algorithms come from.
#include <openssl/pkcs12.h>
#include <openssl/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/expected.h"
#include "platform/security.h"

namespace ulvex::platform::security::detail {

// The iterations a blob may still ask for, all its derivations together.
struct WorkBudget {
    std::int64_t left = maxPKCS12TotalIterations;
};

// Why the key derivations this PKCS#12 asks for are refused, as far as they can be read before
// anything is decrypted: the MAC, the encrypted safes and the shrouded keys of the plain ones.
// Fails unless each is within maxPKCS12Iterations and the budget holds them all.
[[nodiscard]] Expected<void> refusedWork(const PKCS12* p12, const STACK_OF(PKCS7) * safes,
                                         WorkBudget& budget);
// The same for a list of bags (the key bags and the nested safe contents in it).
[[nodiscard]] Expected<void> refusedWork(const STACK_OF(PKCS12_SAFEBAG) * bags, WorkBudget& budget,
                                         int depth = 0);

// Nested safe contents deeper than this are not a real export.
inline constexpr int maxPKCS12Nesting = 4;

// The default and the legacy provider (RC2, RC4 and DES for PKCS#12 files of older exporters),
// loaded into a context of their own so that the rest of the process keeps the default set.
OSSL_LIB_CTX* pkcs12LibraryContext();

}  // namespace ulvex::platform::security::detail
