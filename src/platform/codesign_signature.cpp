#include "platform/codesign_signature.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/codesign_openssl.h"
#include "platform/descriptor.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace ulvex::platform::codesign {
namespace {

using namespace detail;

constexpr std::size_t maxAnchorBytes = 1 << 20;
constexpr std::size_t maxRememberedVersions = 64;

Unexpected<SignatureFailure> refuse(SignatureRefusal reason, std::string detail = {}) {
    std::string message(describe(reason));
    if (!detail.empty()) message += ": " + detail;
    return failWith(SignatureFailure{reason, std::move(message)});
}

bool onlyRootCanChange(uid_t owner, mode_t permissions) {
    return owner == 0 && (permissions & (S_IWGRP | S_IWOTH)) == 0;
}

// What a file's contents are pinned by: any write, rename, chmod or chown moves its change time,
// which no user can set back.
struct FileVersion {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
    friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

FileVersion versionOf(const struct stat& status) {
    auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
    return {status.st_dev, status.st_ino, status.st_size, ns(status.st_mtim), ns(status.st_ctim)};
}

struct Remembered {
    FileVersion executable, signature, anchor;
    SigningInformation signing;
};
std::mutex rememberedMutex;
std::vector<Remembered> remembered;
std::atomic<std::uint64_t> hashed{0};

std::optional<SigningInformation> recall(const FileVersion& executable,
                                         const FileVersion& signature, const FileVersion& anchor) {
    std::lock_guard lock(rememberedMutex);
    for (const auto& entry : remembered)
        if (entry.executable == executable && entry.signature == signature &&
            entry.anchor == anchor)
            return entry.signing;
    return std::nullopt;
}

void remember(Remembered entry) {
    std::lock_guard lock(rememberedMutex);
    // Versions replaced by an update are never looked up again; dropping all at the bound keeps
    // the table small without tracking them.
    if (remembered.size() >= maxRememberedVersions) remembered.clear();
    remembered.push_back(std::move(entry));
}

struct OpenAnchor {
    Descriptor fd;
    FileVersion version;
};

// The anchor file, opened once its directories and the file itself were found protected; its
// certificates are read from this descriptor, so a file swapped in after the check is never the
// one trusted.
Expected<OpenAnchor, SignatureFailure> openAnchor() {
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
    Descriptor fd(
        open(paths::map(macPath).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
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
    return OpenAnchor{std::move(fd), versionOf(status)};
}

Expected<StorePtr, SignatureFailure> loadAnchor(int fd) {
    std::string macPath(platformAnchorPath);
    auto pem = readToEnd(fd, maxAnchorBytes);
    if (!pem) return refuse(SignatureRefusal::anchorMissing, macPath + " unreadable");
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
        return refuse(SignatureRefusal::anchorMissing, macPath + " holds no certificate");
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

// Verifies the signature's CMS and chain and reads its manifest; the executable's hash, which
// the manifest names in `sha256Hex`, is the caller's to compare.
Expected<SigningInformation, SignatureFailure> verifySignature(const std::string& der,
                                                               X509_STORE* store,
                                                               std::string& sha256Hex) {
    auto in = memoryBIO(der);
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
    sha256Hex = std::move(manifest->sha256Hex);
    SigningInformation signing;
    signing.identifier = std::move(manifest->identifier);
    signing.anchoredToPlatform = true;
    collectOUs(leaf, signing);
    collectExtensionOIDs(leaf, signing);
    return signing;
}

std::string sizeText(std::uint64_t bytes) {
    return std::to_string(bytes) + " bytes";
}

SignatureCheck verifyOpen(int executableFd, const std::string& signaturePath, Deadline deadline) {
    struct stat executable {};
    if (fstat(executableFd, &executable) != 0)
        return refuse(SignatureRefusal::unreadableExecutable, std::strerror(errno));
    if (!S_ISREG(executable.st_mode))
        return refuse(SignatureRefusal::unsuitableFile, "the executable is not a regular file");
    if (static_cast<std::uint64_t>(executable.st_size) > maxExecutableBytes)
        return refuse(SignatureRefusal::unsuitableFile,
                      "an executable of " +
                          sizeText(static_cast<std::uint64_t>(executable.st_size)) +
                          " is over the bound of " + sizeText(maxExecutableBytes));

    // Never a FIFO, device or link in the signature's place: opening one must not wait for a
    // writer, and what is read is the file that was checked.
    std::string macSignature = paths::unmap(signaturePath);
    Descriptor signatureFd(
        open(signaturePath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (signatureFd.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return refuse(SignatureRefusal::noSignature, macSignature + " does not exist");
        if (errno == ELOOP)
            return refuse(SignatureRefusal::unsuitableFile, macSignature + " is a symbolic link");
        return refuse(SignatureRefusal::noSignature, macSignature + ": " + std::strerror(errno));
    }
    struct stat signature {};
    if (fstat(signatureFd.get(), &signature) != 0 || !S_ISREG(signature.st_mode))
        return refuse(SignatureRefusal::unsuitableFile, macSignature + " is not a regular file");
    if (static_cast<std::uint64_t>(signature.st_size) > maxSignatureBytes)
        return refuse(SignatureRefusal::unsuitableFile,
                      macSignature + " of " +
                          sizeText(static_cast<std::uint64_t>(signature.st_size)) +
                          " is over the bound of " + sizeText(maxSignatureBytes));

    auto anchor = openAnchor();
    if (!anchor) return failWith(std::move(anchor.error()));
    auto& openedAnchor = *anchor;

    FileVersion executableVersion = versionOf(executable);
    FileVersion signatureVersion = versionOf(signature);
    if (auto known = recall(executableVersion, signatureVersion, openedAnchor.version))
        return std::move(*known);

    if (std::chrono::steady_clock::now() > deadline)
        return refuse(SignatureRefusal::deadlinePassed);
    auto der = readToEnd(signatureFd.get(), maxSignatureBytes);
    if (!der) return refuse(SignatureRefusal::malformedSignature, "unreadable or too large");
    auto store = loadAnchor(openedAnchor.fd.get());
    if (!store) return failWith(std::move(store.error()));

    std::string expectedHash;
    auto signing = verifySignature(*der, store->get(), expectedHash);
    if (!signing) return failWith(std::move(signing.error()));

    ++hashed;
    auto hash = sha256OfDescriptor(executableFd, maxExecutableBytes, deadline);
    if (!hash && errno == ETIMEDOUT) return refuse(SignatureRefusal::deadlinePassed);
    if (!hash && errno == EFBIG)
        return refuse(SignatureRefusal::unsuitableFile, "the executable grew past its bound");
    if (!hash) return refuse(SignatureRefusal::unreadableExecutable, std::strerror(errno));
    if (*hash != expectedHash) return refuse(SignatureRefusal::hashMismatch);

    // Only what was read while the versions held counts: a file changed meanwhile has a new
    // version and is checked again next time.
    struct stat after {};
    auto& verified = *signing;
    if (fstat(executableFd, &after) == 0 && versionOf(after) == executableVersion)
        remember({executableVersion, signatureVersion, openedAnchor.version, verified});
    return std::move(verified);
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
        case SignatureRefusal::unsuitableFile:
            return "code object is not a regular file within its size bound";
        case SignatureRefusal::deadlinePassed:
            return "code signature check ran out of time";
    }
    return "code signature refused";
}

SignatureCheck verifyExecutable(const std::string& executablePath, Deadline deadline) {
    Descriptor fd(open(executablePath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0)
        return refuse(errno == ELOOP ? SignatureRefusal::unsuitableFile
                                     : SignatureRefusal::unreadableExecutable,
                      paths::unmap(executablePath) + ": " + std::strerror(errno));
    return verifyExecutable(fd.get(), executablePath + std::string(signatureSuffix), deadline);
}

SignatureCheck verifyExecutable(int executableFd, const std::string& signaturePath,
                                Deadline deadline) {
    ERR_clear_error();
    SignatureCheck check = verifyOpen(executableFd, signaturePath, deadline);
    ERR_clear_error();
    return check;
}

std::uint64_t executablesHashed() {
    return hashed.load();
}

void forgetVerifiedVersions() {
    std::lock_guard lock(rememberedMutex);
    remembered.clear();
}

}  // namespace ulvex::platform::codesign
