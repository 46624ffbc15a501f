// The C library's explicit_bzero, not the crypto library's cleanse: a store the compiler may not
// drop either way, and the client, which holds passphrases, then loads no crypto library.
#include <cstring>
#include <mutex>
#include <new>

#include "platform/security_secret.h"

namespace ulvex::platform::security {
namespace {

std::mutex& observerMutex() {
    static std::mutex mutex;
    return mutex;
}

testing::ReleaseObserver& observer() {
    static testing::ReleaseObserver current;
    return current;
}

void release(std::uint8_t* data, std::size_t size) {
    if (data == nullptr) return;
    ::explicit_bzero(data, size);
    {
        std::lock_guard lock(observerMutex());
        if (observer()) observer()(data, size);
    }
    ::operator delete(data);
}

}  // namespace

SecretBytes::SecretBytes(std::size_t size) {
    if (size == 0) return;
    data_ = static_cast<std::uint8_t*>(::operator new(size));
    std::memset(data_, 0, size);
    size_ = size;
}

SecretBytes::SecretBytes(const std::uint8_t* data, std::size_t size) : SecretBytes(size) {
    if (size != 0) std::memcpy(data_, data, size);
}

SecretBytes::~SecretBytes() {
    clear();
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        clear();
        data_ = other.data_;
        size_ = other.size_;
        other.data_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

void SecretBytes::clear() {
    release(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

void cleanse(std::string& secret) {
    // The whole buffer, not only the current length: a shorter value may have replaced a longer.
    secret.resize(secret.capacity());
    if (!secret.empty()) ::explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

void cleanse(Bytes& secret) {
    secret.resize(secret.capacity());
    if (!secret.empty()) ::explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

namespace testing {

ReleaseObserver setSecretReleaseObserver(ReleaseObserver replacement) {
    std::lock_guard lock(observerMutex());
    std::swap(observer(), replacement);
    return replacement;
}

}  // namespace testing
}  // namespace ulvex::platform::security
