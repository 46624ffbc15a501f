#include "platform/codesign_signature.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/codesign_openssl.h"
#include "platform/descriptor.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace ulvex::platform::codesign {
namespace {

using namespace detail;

// A detached signature is a few kilobytes; anything far larger is not one of ours.
constexpr std::size_t maxSignatureBytes = 1 << 20;
constexpr std::size_t maxAnchorBytes = 1 << 20;

SignatureFailure refuse(SignatureRefusal reason, std::string detail = {}) {
    std::string message(describe(reason));
    if (!detail.empty()) message += ": " + detail;
    return {reason, std::move(message)};
}

bool onlyRootCanChange(uid_t owner, mode_t permissions) {
    return owner == 0 && (permissions & (S_IWGRP | S_IWOTH)) == 0;
}

// The anchor's certificates, read from the descriptor whose owner and mode were checked, so a
// file swapped in after the check is never the one trusted.
std::variant<StorePtr, SignatureFailure> loadAnchor() {
    std::string_view macPath = platformAnchorPath;
    // Whoever can write a directory on the way, the system root itself included, can put
    // another anchor in place.
    for (auto slash = macPath.rfind('/'); slash != std::string_view::npos;
         slash = slash == 0 ? std::string_view::npos : macPath.rfind('/', slash - 1)) {
        std::string_view directoryPath = slash == 0 ? "/" : macPath.substr(0, slash);
        auto directory = fs::lstat(directoryPath);
        if (!directory) return refuse(SignatureRefusal::anchorMissing, std::string(macPath));
        if (directory->type != fs::FileStatus::Type::directory ||
            !onlyRootCanChange(directory->owner, directory->permissions)) {
            return refuse(
                SignatureRefusal::anchorInsecure,
                std::string(directoryPath) + " is not a directory that only root can change");
        }
    }
    Descriptor fd(open(paths::map(macPath).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return refuse(SignatureRefusal::anchorMissing, std::string(macPath));
        if (errno == ELOOP)
            return refuse(SignatureRefusal::anchorInsecure,
                          std::string(macPath) + " is a symbolic link");
        return refuse(SignatureRefusal::anchorMissing,
                      std::string(macPath) + ": " + std::strerror(errno));
    }
    struct stat status {};
    if (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        !onlyRootCanChange(status.st_uid, status.st_mode)) {
        return refuse(SignatureRefusal::anchorInsecure,
                      std::string(macPath) + " is not a root-owned file that only root can change");
    }
    auto pem = readToEnd(fd.get(), maxAnchorBytes);
    if (!pem) return refuse(SignatureRefusal::anchorMissing, std::string(macPath) + " unreadable");
    StorePtr store(X509_STORE_new());
    auto bio = memoryBIO(*pem);
    int loaded = 0;
    while (store && bio) {
        X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!certificate) break;
        if (X509_STORE_add_cert(store.get(), certificate.get()) != 1) break;
        ++loaded;
    }
    ERR_clear_error();  // the end of the PEM stream reads as an error
    if (!store || loaded == 0)
        return refuse(SignatureRefusal::anchorMissing,
                      std::string(macPath) + " holds no certificate");
    return store;
}

void collectOUs(X509* leaf, SigningInformation& signing) {
    X509_NAME* subject = X509_get_subject_name(leaf);
    for (int index = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
         index >= 0;
         index = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, index)) {
        ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
        unsigned char* utf8 = nullptr;
        int length = ASN1_STRING_to_UTF8(&utf8, value);
        if (length < 0) continue;
        signing.leafSubjectOUs.emplace_back(reinterpret_cast<char*>(utf8),
                                            static_cast<std::size_t>(length));
        OPENSSL_free(utf8);
    }
}

void collectExtensionOIDs(X509* leaf, SigningInformation& signing) {
    for (int index = 0; index < X509_get_ext_count(leaf); ++index) {
        ASN1_OBJECT* object = X509_EXTENSION_get_object(X509_get_ext(leaf, index));
        char text[128];
        int length = OBJ_obj2txt(text, sizeof text, object, 1);
        if (length > 0 && static_cast<std::size_t>(length) < sizeof text)
            signing.leafExtensionOIDs.emplace_back(text, static_cast<std::size_t>(length));
    }
}

SignatureCheck verifyOpen(int executableFd, const std::string& signaturePath) {
    Descriptor signatureFd(open(signaturePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (signatureFd.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return refuse(SignatureRefusal::noSignature,
                          paths::unmap(signaturePath) + " does not exist");
        return refuse(SignatureRefusal::noSignature,
                      paths::unmap(signaturePath) + ": " + std::strerror(errno));
    }
    auto der = readToEnd(signatureFd.get(), maxSignatureBytes);
    if (!der) return refuse(SignatureRefusal::malformedSignature, "unreadable or too large");

    auto anchor = loadAnchor();
    if (auto* failure = std::get_if<SignatureFailure>(&anchor)) return std::move(*failure);
    X509_STORE* store = std::get<StorePtr>(anchor).get();

    auto in = memoryBIO(*der);
    CMSPtr cms(in ? d2i_CMS_bio(in.get(), nullptr) : nullptr);
    if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed)
        return refuse(SignatureRefusal::malformedSignature, "not a CMS SignedData");

    // First the signature over its own content with the certificate it carries; the chain is
    // judged separately so that the two refusals stay apart.
    BIOPtr content(BIO_new(BIO_s_mem()));
    if (!content || CMS_verify(cms.get(), nullptr, nullptr, nullptr, content.get(),
                               CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1) {
        return refuse(SignatureRefusal::badSignature, takeOpenSSLError());
    }
    STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
    int signerCount = signers ? sk_X509_num(signers) : 0;
    X509* leaf = signerCount == 1 ? sk_X509_value(signers, 0) : nullptr;
    sk_X509_free(signers);
    if (leaf == nullptr) return refuse(SignatureRefusal::badSignature, "not exactly one signer");

    std::unique_ptr<STACK_OF(X509),
                    Deleter<[](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }>>
        carried(CMS_get1_certs(cms.get()));
    StoreContextPtr context(X509_STORE_CTX_new());
    if (!context || X509_STORE_CTX_init(context.get(), store, leaf, carried.get()) != 1)
        return refuse(SignatureRefusal::chainNotToAnchor, takeOpenSSLError());
    if (X509_verify_cert(context.get()) != 1) {
        std::string why = X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
        ERR_clear_error();
        return refuse(SignatureRefusal::chainNotToAnchor, why);
    }
    if ((X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) == 0 ||
        (X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN) == 0) {
        return refuse(SignatureRefusal::notForCodeSigning);
    }

    auto manifest = parseManifest(drain(content.get()));
    if (!manifest) return refuse(SignatureRefusal::malformedSignature, "no valid manifest inside");
    auto hash = sha256OfDescriptor(executableFd);
    if (!hash) return refuse(SignatureRefusal::unreadableExecutable, std::strerror(errno));
    if (*hash != manifest->sha256Hex) return refuse(SignatureRefusal::hashMismatch);

    SigningInformation signing;
    signing.identifier = std::move(manifest->identifier);
    signing.anchoredToPlatform = true;
    collectOUs(leaf, signing);
    collectExtensionOIDs(leaf, signing);
    return signing;
}

}  // namespace

std::string_view describe(SignatureRefusal reason) {
    switch (reason) {
        case SignatureRefusal::unreadableExecutable:
            return "executable unreadable";
        case SignatureRefusal::noSignature:
            return "code object is not signed";
        case SignatureRefusal::malformedSignature:
            return "code signature malformed";
        case SignatureRefusal::badSignature:
            return "code signature invalid";
        case SignatureRefusal::chainNotToAnchor:
            return "signing certificate does not chain to the platform anchor";
        case SignatureRefusal::notForCodeSigning:
            return "signing certificate is not issued for code signing";
        case SignatureRefusal::hashMismatch:
            return "executable does not match its signature";
        case SignatureRefusal::anchorMissing:
            return "platform anchor unavailable";
        case SignatureRefusal::anchorInsecure:
            return "platform anchor not protected";
    }
    return "code signature refused";
}

SignatureCheck verifyExecutable(const std::string& executablePath) {
    Descriptor fd(open(executablePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return refuse(SignatureRefusal::unreadableExecutable,
                      executablePath + ": " + std::strerror(errno));
    return verifyExecutable(fd.get(), executablePath + std::string(signatureSuffix));
}

SignatureCheck verifyExecutable(int executableFd, const std::string& signaturePath) {
    ERR_clear_error();
    SignatureCheck check = verifyOpen(executableFd, signaturePath);
    ERR_clear_error();
    return check;
}

}  // namespace ulvex::platform::codesign
