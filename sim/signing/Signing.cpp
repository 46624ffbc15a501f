// The simulated Mac's code signing: at init, the platform anchor (a root authority standing for
// the vendor's), a developer authority under it with the product's developer identity, and an
// authority the anchor does not know; `ulvex-sim sign` signs an executable with them.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/Registry.h"
#include "platform/codesign_signature.h"
#include "platform/codesign_signing.h"
#include "service/UlvexHelperConstants.h"

namespace ulvex::sim {
namespace {

namespace codesign = platform::codesign;
namespace constants = UlvexHelperConstants;

constexpr const char* signingDirectory = "/private/var/sim/signing";

std::string materialPath(const std::string& root, const std::string& name) {
    return root + signingDirectory + "/" + name;
}

// Whole-file write: temporary file, fsync, rename; never through a symbolic link.
[[nodiscard]] Expected<void> writeFile(const std::string& path, const std::string& contents,
                                       mode_t mode) {
    std::string temporary = path + ".tmp-" + std::to_string(getpid());
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return fail("cannot create " + temporary + ": " + std::strerror(errno));
    bool ok = fchmod(fd, mode) == 0;
    std::size_t written = 0;
    while (ok && written < contents.size()) {
        ssize_t n = write(fd, contents.data() + written, contents.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            written += static_cast<std::size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    int error = errno;
    ok = close(fd) == 0 && ok;
    if (ok && rename(temporary.c_str(), path.c_str()) == 0) return {};
    error = error != 0 ? error : errno;
    unlink(temporary.c_str());
    return fail("cannot write " + path + ": " + std::strerror(error));
}

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

[[nodiscard]] Expected<void> saveIdentity(const std::string& root, const std::string& name,
                                          const codesign::SigningIdentity& identity) {
    if (auto done = writeFile(materialPath(root, name + ".pem"), identity.certificatePEM, 0644);
        !done)
        return done;
    return writeFile(materialPath(root, name + ".key"), identity.privateKeyPEM, 0600);
}

std::optional<codesign::SigningIdentity> loadIdentity(const std::string& root,
                                                      const std::string& name) {
    auto certificate = readFile(materialPath(root, name + ".pem"));
    auto key = readFile(materialPath(root, name + ".key"));
    if (!certificate || !key) return std::nullopt;
    return codesign::SigningIdentity{std::move(*certificate), std::move(*key)};
}

// Creates the directories of macDirectory. The last one gets `mode` and root as owner; so does
// every one on the way when `wholeChain` (the anchor's: whoever could write any of them could
// put another anchor in place). Others that already exist are left as they are.
[[nodiscard]] Expected<void> makeRootOnlyDirectories(const std::string& root,
                                                     const std::string& macDirectory, mode_t mode,
                                                     bool wholeChain) {
    std::string path = root;
    std::size_t start = 1;
    while (start <= macDirectory.size()) {
        std::size_t end = macDirectory.find('/', start);
        if (end == std::string::npos) end = macDirectory.size();
        path += "/" + macDirectory.substr(start, end - start);
        bool last = end == macDirectory.size();
        if (mkdir(path.c_str(), last ? mode : 0755) != 0 && errno != EEXIST)
            return fail("cannot create " + path + ": " + std::strerror(errno));
        struct stat status {};
        if (lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
            return fail(path + " is not a directory");
        if (!last && !wholeChain) {
            start = end + 1;
            continue;
        }
        if (chmod(path.c_str(), mode) != 0)
            return fail("cannot set the mode of " + path + ": " + std::strerror(errno));
        if (geteuid() == 0 && chown(path.c_str(), 0, 0) != 0)
            return fail("cannot give " + path + " to root: " + std::strerror(errno));
        start = end + 1;
    }
    return {};
}

codesign::CertificateRequest developerLeafRequest(std::string ou,
                                                  std::vector<std::string> extensions) {
    codesign::CertificateRequest request;
    request.commonName = "Developer Application: ULVEX (" + ou + ")";
    request.organization = "ULVEX";
    request.organizationalUnit = std::move(ou);
    request.extensionOIDs = std::move(extensions);
    return request;
}

[[nodiscard]] Expected<void> createSigningMaterial(const std::string& root) {
    if (auto done = makeRootOnlyDirectories(root, signingDirectory, 0700, false); !done)
        return done;
    codesign::CertificateRequest rootRequest;
    rootRequest.commonName = "Simulated Platform Root Authority";
    rootRequest.organization = "Simulated Platform";
    rootRequest.certificateAuthority = true;
    codesign::CertificateRequest developerRequest = rootRequest;
    developerRequest.commonName = "Simulated Developer Certification Authority";
    codesign::CertificateRequest untrustedRequest = rootRequest;
    untrustedRequest.commonName = "Untrusted Root Authority";
    untrustedRequest.organization = "Untrusted";

    auto rootCA = codesign::makeIdentity(rootRequest, nullptr);
    if (!rootCA) return fail(rootCA.error().message);
    auto& anchor = *rootCA;
    auto developerCA = codesign::makeIdentity(developerRequest, &anchor);
    if (!developerCA) return fail(developerCA.error().message);
    auto& developer = *developerCA;
    auto leaf = codesign::makeIdentity(
        developerLeafRequest(std::string(constants::clientTeamIdentifier), {}), &developer);
    if (!leaf) return fail(leaf.error().message);
    auto untrustedCA = codesign::makeIdentity(untrustedRequest, nullptr);
    if (!untrustedCA) return fail(untrustedCA.error().message);

    for (auto [name, identity] :
         {std::pair{"root-ca", &anchor}, std::pair{"developer-ca", &developer},
          std::pair{"developer", &*leaf}, std::pair{"untrusted-ca", &*untrustedCA}}) {
        if (auto done = saveIdentity(root, name, *identity); !done) return done;
    }

    std::string anchorPath = root + std::string(codesign::platformAnchorPath);
    std::string anchorDirectory =
        std::filesystem::path(codesign::platformAnchorPath).parent_path().string();
    if (auto done = makeRootOnlyDirectories(root, anchorDirectory, 0755, true); !done) return done;
    if (auto done = writeFile(anchorPath, anchor.certificatePEM, 0644); !done) return done;
    if (geteuid() == 0 && chown(anchorPath.c_str(), 0, 0) != 0)
        return fail("cannot give " + anchorPath + " to root: " + std::strerror(errno));
    return {};
}

// Puts a signed EXE in place as the platform installs an application: EXE root-owned and
// set-group-ID to the client group (02755), its signature root's too, and every directory from
// the root down to EXE's owned by root and writable by nobody else. The kernel then runs it in
// secure-execution mode and keeps other processes of its user out of it, which is what the
// helper's admission demands.
std::optional<std::string> install(const std::string& root, const std::string& executable) {
    char resolved[PATH_MAX];
    if (realpath(root.c_str(), resolved) == nullptr)
        return "cannot find " + root + ": " + std::strerror(errno);
    std::string canonicalRoot = resolved;
    if (realpath(executable.c_str(), resolved) == nullptr)
        return "cannot find " + executable + ": " + std::strerror(errno);
    std::string path = resolved;
    if (!path.starts_with(canonicalRoot + "/"))
        return executable + " is not inside " + root +
               ": an application is installed inside the system root (--no-install only signs)";
    if (geteuid() != 0) return "installing " + executable + " needs root (--no-install only signs)";
    for (std::size_t end = canonicalRoot.size(); end != std::string::npos;
         end = path.find('/', end + 1)) {
        std::string directory = path.substr(0, end);
        struct stat status {};
        if (lstat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
            return directory + " is not a directory";
        if (status.st_uid != 0 && chown(directory.c_str(), 0, 0) != 0)
            return "cannot give " + directory + " to root: " + std::strerror(errno);
        if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
            chmod(directory.c_str(), status.st_mode & 07755) != 0)
            return "cannot protect " + directory + ": " + std::strerror(errno);
    }
    const auto group = static_cast<gid_t>(constants::clientGroupID);
    // chown clears the set-group-ID bit, so the mode comes after it.
    for (auto [file, mode] :
         {std::pair{path, mode_t{02755}},
          std::pair{path + std::string(codesign::signatureSuffix), mode_t{0644}}}) {
        if (chown(file.c_str(), 0, group) != 0 || chmod(file.c_str(), mode) != 0)
            return "cannot install " + file + ": " + std::strerror(errno);
    }
    struct statvfs mount {};
    if (statvfs(path.c_str(), &mount) == 0 && (mount.f_flag & ST_NOSUID) != 0) {
        std::cerr
            << "ulvex-sim sign: warning: " << executable
            << " lies on a file system mounted nosuid: the kernel will not give it the client "
               "group (gid "
            << constants::clientGroupID
            << "), so the helper will refuse it. Make the simulated Mac on a file system "
               "that allows set-group-ID programs.\n";
    }
    return std::nullopt;
}

int initSigning(const std::string& root) {
    if (auto done = createSigningMaterial(root); !done) {
        std::cerr << "ulvex-sim init: signing: " << done.error().message << "\n";
        return 1;
    }
    return 0;
}

int sign(const std::vector<std::string>& args) {
    CLI::App app("sign EXE as the product's application", "ulvex-sim sign");
    std::string root, executable;
    std::string identifier(constants::productIdentifier);
    std::optional<std::string> ou;
    std::vector<std::string> extensions;
    bool untrusted = false;
    bool noInstall = false;
    app.add_option("ROOT", root, "the simulated Mac")->required();
    app.add_option("EXE", executable, "the executable to sign")->required();
    app.add_option("--identifier", identifier, "signing identifier");
    app.add_option("--ou", ou, "organisational unit of a fresh leaf");
    app.add_option("--extension", extensions, "extension OID of a fresh leaf (repeatable)")
        ->allow_extra_args(false);
    app.add_flag("--untrusted", untrusted, "sign through an authority the anchor does not know");
    app.add_flag("--no-install", noInstall,
                 "only sign: leave EXE's owner, group and mode (and its directories) as they are");
    try {
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        app.parse(reversed);
    } catch (const CLI::ParseError& error) {
        return app.exit(error);
    }

    auto authority = loadIdentity(root, untrusted ? "untrusted-ca" : "developer-ca");
    if (!authority) {
        std::cerr << "ulvex-sim sign: no signing material in " << root
                  << " (run ulvex-sim init first)\n";
        return 1;
    }
    std::optional<codesign::SigningIdentity> signer;
    if (untrusted || ou || !extensions.empty()) {
        auto fresh = codesign::makeIdentity(
            developerLeafRequest(ou.value_or(std::string(constants::clientTeamIdentifier)),
                                 extensions),
            &*authority);
        if (!fresh) {
            std::cerr << "ulvex-sim sign: " << fresh.error().message << "\n";
            return 1;
        }
        signer = std::move(*fresh);
    } else {
        signer = loadIdentity(root, "developer");
        if (!signer) {
            std::cerr << "ulvex-sim sign: no developer identity in " << root << "\n";
            return 1;
        }
    }
    // The untrusted authority is self-signed, so it is carried like the developer authority:
    // the chain is whole, it just ends at a root the anchor does not name.
    auto signature =
        codesign::signExecutable(executable, identifier, *signer, {authority->certificatePEM});
    if (!signature) {
        std::cerr << "ulvex-sim sign: " << signature.error().message << "\n";
        return 1;
    }
    if (auto done =
            writeFile(executable + std::string(codesign::signatureSuffix), *signature, 0644);
        !done) {
        std::cerr << "ulvex-sim sign: " << done.error().message << "\n";
        return 1;
    }
    if (noInstall) return 0;
    if (auto error = install(root, executable)) {
        std::cerr << "ulvex-sim sign: " << *error << "\n";
        return 1;
    }
    return 0;
}

const InitStepRegistration signingStep(20, "signing", initSigning);
const CommandRegistration signCommand(
    "sign",
    "sign ROOT EXE [--identifier ID] [--ou OU] [--extension OID]... [--untrusted] [--no-install]\n"
    "                             sign EXE as the product's application and install it as an\n"
    "                             application is (root, the client group, 02755) unless\n"
    "                             --no-install",
    sign);

}  // namespace
}  // namespace ulvex::sim
