#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/scoped_override.h"

// Secrets in memory: the part of the Security framework's module the client uses too (it holds
// passphrases), free of the crypto library.
namespace ulvex::platform::security {

using Bytes = std::vector<std::uint8_t>;

// Key material and other secrets: never copied implicitly, overwritten (explicit_bzero) before
// the memory is given back.
class SecretBytes {
  public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size);  // zero-filled
    SecretBytes(const std::uint8_t* data, std::size_t size);
    ~SecretBytes();
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::span<const std::uint8_t> view() const { return {data_, size_}; }
    std::uint8_t operator[](std::size_t i) const { return data_[i]; }

    // Overwrites and releases the bytes now; the object is then empty.
    void clear();

  private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// Overwrites a text or bytes that held a secret (a passphrase, an identity) and empties them.
void cleanse(std::string& secret);
void cleanse(Bytes& secret);

namespace testing {
// Called with every secret buffer after it was overwritten and before it is freed (tests check
// that exported key bytes end as zeros). Returns the observer it replaced.
using ReleaseObserver = std::function<void(const std::uint8_t* data, std::size_t size)>;
ReleaseObserver setSecretReleaseObserver(ReleaseObserver observer);
// The observer for a scope: the one it replaced is back when the guard goes.
inline ScopedOverride<ReleaseObserver> scopedSecretReleaseObserver(ReleaseObserver observer) {
    return {setSecretReleaseObserver, std::move(observer)};
}
}  // namespace testing

}  // namespace ulvex::platform::security
