#pragma once

// Shared by the OpenSSL-based platform sources only (codesign, security): OpenSSL ownership,
// the manifest format and hashing.
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ulvex::platform::codesign::detail {

template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* p) const {
        Free(p);
    }
};
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using EVPKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CMSPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using StoreContextPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;

// The most recent OpenSSL error of this thread as text; clears the queue.
std::string takeOpenSSLError();

BIOPtr memoryBIO(std::string_view bytes);
std::string drain(BIO* bio);

// Lower-case hex SHA-256 of everything readable on fd from offset 0; absent on a read error,
// with errno EFBIG once more than `limit` bytes were read and ETIMEDOUT past `deadline`.
std::optional<std::string> sha256OfDescriptor(
    int fd, std::uint64_t limit = UINT64_MAX,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

std::string makeManifest(std::string_view identifier, std::string_view sha256Hex);
struct Manifest {
    std::string identifier;
    std::string sha256Hex;
};
std::optional<Manifest> parseManifest(std::string_view text);

bool isValidIdentifier(std::string_view identifier);

}  // namespace ulvex::platform::codesign::detail
