// Certificates and identities.
#include <openssl/err.h>
#include <openssl/x509.h>

#include "platform/security_openssl.h"

namespace ulvex::platform::security {

namespace detail {

Certificate makeCertificate(X509Ptr certificate, Bytes der, std::optional<ItemReference> item) {
    auto state = std::make_shared<Certificate::State>();
    state->certificate = std::move(certificate);
    state->der = std::move(der);
    state->item = std::move(item);
    return Certificate(std::move(state));
}

}  // namespace detail

std::optional<Certificate> Certificate::createWithData(std::span<const std::uint8_t> der) {
    if (der.empty()) return std::nullopt;
    const unsigned char* cursor = der.data();
    detail::X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    ERR_clear_error();
    // One certificate and nothing after it: trailing bytes would be data nobody checked.
    if (!certificate || cursor != der.data() + der.size()) return std::nullopt;
    return detail::makeCertificate(std::move(certificate), Bytes(der.begin(), der.end()),
                                   std::nullopt);
}

Bytes Certificate::data() const {
    return state_->der;
}

std::optional<Key> Certificate::copyKey() const {
    EVP_PKEY* key = X509_get_pubkey(state_->certificate.get());
    ERR_clear_error();
    if (key == nullptr) return std::nullopt;
    return detail::makeKey(detail::EVPKeyPtr(key), KeyClass::publicKey);
}

std::string Certificate::subjectSummary() const {
    X509_NAME* subject = X509_get_subject_name(state_->certificate.get());
    char buffer[256] = {};
    if (X509_NAME_get_text_by_NID(subject, NID_commonName, buffer, sizeof buffer) > 0) {
        return buffer;
    }
    char* line = X509_NAME_oneline(subject, nullptr, 0);
    std::string summary = line != nullptr ? line : "";
    OPENSSL_free(line);
    return summary;
}

const ItemReference* Certificate::item() const {
    return state_->item ? &*state_->item : nullptr;
}

Result<Certificate> Identity::copyCertificate() const {
    if (!certificate_) return failWith<OSStatus>(errSecItemNotFound);
    return *certificate_;
}

Result<Key> Identity::copyPrivateKey() const {
    if (!privateKey_) return failWith<OSStatus>(errSecItemNotFound);
    return *privateKey_;
}

}  // namespace ulvex::platform::security
