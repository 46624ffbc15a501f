#include "platform/codesign_signing.h"

#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/codesign_openssl.h"
#include "platform/text.h"

namespace ulvex::platform::codesign {
namespace detail {

std::string takeOpenSSLError() {
    unsigned long code = ERR_get_error();
    std::string text = "unknown OpenSSL error";
    if (code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text = buffer;
    }
    ERR_clear_error();
    return text;
}

BIOPtr memoryBIO(std::string_view bytes) {
    return BIOPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

std::string drain(BIO* bio) {
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::optional<std::string> sha256OfDescriptor(int fd, std::uint64_t limit,
                                              std::chrono::steady_clock::time_point deadline) {
    std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        return std::nullopt;
    }
    char buffer[65536];
    off_t offset = 0;
    while (true) {
        // A clock read per 64 KiB costs nothing beside hashing it.
        if (std::chrono::steady_clock::now() > deadline) {
            errno = ETIMEDOUT;
            return std::nullopt;
        }
        ssize_t got = pread(fd, buffer, sizeof buffer, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        if (static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(got) > limit) {
            errno = EFBIG;
            return std::nullopt;
        }
        if (EVP_DigestUpdate(context.get(), buffer, static_cast<std::size_t>(got)) != 1)
            return std::nullopt;
        offset += got;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return std::nullopt;
    return text::hex(std::span<const std::uint8_t>(digest, length));
}

namespace {
constexpr std::string_view manifestHeader = "ulvex-codesig-manifest 1\n";
}

bool isValidIdentifier(std::string_view identifier) {
    if (identifier.empty() || identifier.size() > 255) return false;
    for (unsigned char c : identifier) {
        if (c < 0x21 || c == 0x7f) return false;
    }
    return true;
}

std::string makeManifest(std::string_view identifier, std::string_view sha256Hex) {
    return std::string(manifestHeader) + "identifier " + std::string(identifier) + "\nsha256 " +
           std::string(sha256Hex) + "\n";
}

std::optional<Manifest> parseManifest(std::string_view text) {
    if (!text.starts_with(manifestHeader)) return std::nullopt;
    text.remove_prefix(manifestHeader.size());
    auto field = [&](std::string_view name) -> std::optional<std::string> {
        if (!text.starts_with(name) || text.size() <= name.size() || text[name.size()] != ' ')
            return std::nullopt;
        auto end = text.find('\n');
        if (end == std::string_view::npos) return std::nullopt;
        std::string value(text.substr(name.size() + 1, end - name.size() - 1));
        text.remove_prefix(end + 1);
        return value;
    };
    Manifest manifest;
    auto identifier = field("identifier");
    auto hash = field("sha256");
    if (!identifier || !hash || !text.empty() || !isValidIdentifier(*identifier) ||
        hash->size() != 64 || !text::isLowerHex(*hash)) {
        return std::nullopt;
    }
    return Manifest{std::move(*identifier), std::move(*hash)};
}

}  // namespace detail

namespace {

using namespace detail;

tl::unexpected<Error> openSSLFailure(std::string_view what) {
    return fail(std::string(what) + ": " + takeOpenSSLError());
}

bool addNameEntry(X509_NAME* name, const char* field, const std::string& value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
}

[[nodiscard]] bool addExtension(X509* certificate, X509V3_CTX* context, int nid,
                                const char* value) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value);
    if (extension == nullptr) return false;
    bool added = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

bool addMarkerExtension(X509* certificate, const std::string& oid) {
    std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT_free>> object(OBJ_txt2obj(oid.c_str(), 1));
    if (!object) return false;
    static const unsigned char derNull[] = {0x05, 0x00};
    std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING_free>> value(
        ASN1_OCTET_STRING_new());
    if (!value || ASN1_OCTET_STRING_set(value.get(), derNull, sizeof derNull) != 1) return false;
    // Non-critical: a verifier that does not know the marker must still accept the chain.
    X509_EXTENSION* extension = X509_EXTENSION_create_by_OBJ(nullptr, object.get(), 0, value.get());
    if (extension == nullptr) return false;
    bool added = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

std::optional<std::string> toPEM(X509* certificate) {
    BIOPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) return std::nullopt;
    return drain(bio.get());
}

std::optional<std::string> toPEM(EVP_PKEY* key) {
    BIOPtr bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return std::nullopt;
    return drain(bio.get());
}

X509Ptr certificateFromPEM(std::string_view pem) {
    auto bio = memoryBIO(pem);
    return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

EVPKeyPtr keyFromPEM(std::string_view pem) {
    auto bio = memoryBIO(pem);
    return EVPKeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

}  // namespace

Expected<SigningIdentity> makeIdentity(const CertificateRequest& request,
                                       const SigningIdentity* issuer) {
    ERR_clear_error();
    for (const auto& oid : request.extensionOIDs) {
        std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT_free>> object(OBJ_txt2obj(oid.c_str(), 1));
        if (!object) return fail("not a dotted object identifier: " + oid);
    }
    EVPKeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return openSSLFailure("cannot make a key");

    X509Ptr issuerCertificate;
    EVPKeyPtr issuerKey;
    if (issuer != nullptr) {
        issuerCertificate = certificateFromPEM(issuer->certificatePEM);
        issuerKey = keyFromPEM(issuer->privateKeyPEM);
        if (!issuerCertificate || !issuerKey)
            return openSSLFailure("cannot read the issuing identity");
    }

    X509Ptr certificate(X509_new());
    if (!certificate) return openSSLFailure("cannot make a certificate");
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return openSSLFailure("no random serial");
    serial[0] &= 0x7f;  // positive
    std::unique_ptr<BIGNUM, Deleter<BN_free>> serialNumber(
        BN_bin2bn(serial, sizeof serial, nullptr));
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    bool built =
        X509_set_version(certificate.get(), X509_VERSION_3) == 1 && serialNumber &&
        BN_to_ASN1_INTEGER(serialNumber.get(), X509_get_serialNumber(certificate.get())) !=
            nullptr &&
        X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -24L * 3600) != nullptr &&
        X509_gmtime_adj(X509_getm_notAfter(certificate.get()),
                        static_cast<long>(request.validityDays) * 24 * 3600) != nullptr &&
        X509_set_pubkey(certificate.get(), key.get()) == 1 &&
        addNameEntry(subject, "CN", request.commonName) &&
        (request.organization.empty() || addNameEntry(subject, "O", request.organization)) &&
        (!request.organizationalUnit || addNameEntry(subject, "OU", *request.organizationalUnit)) &&
        X509_set_issuer_name(certificate.get(), issuerCertificate
                                                    ? X509_get_subject_name(issuerCertificate.get())
                                                    : subject) == 1;
    if (!built) return openSSLFailure("cannot fill in the certificate");

    X509V3_CTX context;
    X509V3_set_ctx(&context, issuerCertificate ? issuerCertificate.get() : certificate.get(),
                   certificate.get(), nullptr, nullptr, 0);
    bool extended =
        request.certificateAuthority
            ? addExtension(certificate.get(), &context, NID_basic_constraints,
                           "critical,CA:TRUE") &&
                  addExtension(certificate.get(), &context, NID_key_usage,
                               "critical,keyCertSign,cRLSign")
            : addExtension(certificate.get(), &context, NID_basic_constraints,
                           "critical,CA:FALSE") &&
                  addExtension(certificate.get(), &context, NID_key_usage,
                               "critical,digitalSignature") &&
                  addExtension(certificate.get(), &context, NID_ext_key_usage, "codeSigning");
    extended =
        extended && addExtension(certificate.get(), &context, NID_subject_key_identifier, "hash") &&
        (!issuerCertificate ||
         addExtension(certificate.get(), &context, NID_authority_key_identifier, "keyid:always"));
    for (const auto& oid : request.extensionOIDs)
        extended = extended && addMarkerExtension(certificate.get(), oid);
    if (!extended) return openSSLFailure("cannot add the certificate's extensions");

    if (X509_sign(certificate.get(), issuerKey ? issuerKey.get() : key.get(), EVP_sha256()) == 0)
        return openSSLFailure("cannot sign the certificate");
    auto certificatePEM = toPEM(certificate.get());
    auto keyPEM = toPEM(key.get());
    if (!certificatePEM || !keyPEM) return openSSLFailure("cannot write the identity");
    return SigningIdentity{std::move(*certificatePEM), std::move(*keyPEM)};
}

Expected<std::string> signExecutable(const std::string& executablePath, std::string_view identifier,
                                     const SigningIdentity& signer,
                                     const std::vector<std::string>& chainPEMs) {
    ERR_clear_error();
    if (!isValidIdentifier(identifier))
        return fail("not a signing identifier: \"" + std::string(identifier) + "\"");
    int fd = open(executablePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("cannot open " + executablePath + ": " + std::strerror(errno));
    auto hash = sha256OfDescriptor(fd);
    int readError = errno;
    close(fd);
    if (!hash) return fail("cannot read " + executablePath + ": " + std::strerror(readError));

    X509Ptr certificate = certificateFromPEM(signer.certificatePEM);
    EVPKeyPtr key = keyFromPEM(signer.privateKeyPEM);
    if (!certificate || !key) return openSSLFailure("cannot read the signing identity");
    std::unique_ptr<STACK_OF(X509),
                    Deleter<[](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }>>
        chain(sk_X509_new_null());
    if (!chain) return openSSLFailure("cannot hold the chain");
    for (const auto& pem : chainPEMs) {
        X509Ptr link = certificateFromPEM(pem);
        if (!link || sk_X509_push(chain.get(), link.get()) == 0)
            return openSSLFailure("cannot read a chain certificate");
        link.release();
    }
    std::string manifest = makeManifest(identifier, *hash);
    auto content = memoryBIO(manifest);
    CMSPtr cms(CMS_sign(certificate.get(), key.get(), chain.get(), content.get(), CMS_BINARY));
    if (!cms) return openSSLFailure("cannot sign");
    BIOPtr out(BIO_new(BIO_s_mem()));
    if (!out || i2d_CMS_bio(out.get(), cms.get()) != 1)
        return openSSLFailure("cannot encode the signature");
    return drain(out.get());
}

}  // namespace ulvex::platform::codesign
