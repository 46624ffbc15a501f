#include "platform/codesign_peer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/descriptor.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace ulvex::platform::codesign {
namespace {

// /proc/PID/status and fdinfo are a few kilobytes.
constexpr std::size_t maxProcFileBytes = 64 << 10;

std::optional<std::string> readAt(int directory, const char* name) {
    Descriptor fd(openat(directory, name, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    return readToEnd(fd.get(), maxProcFileBytes);
}

std::optional<long long> numberAfter(std::string_view text, std::string_view label) {
    auto at = text.find(label);
    if (at == std::string_view::npos) return std::nullopt;
    at += label.size();
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
        ++at;
    long long value = 0;
    auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), value);
    if (error != std::errc()) return std::nullopt;
    return value;
}

// The pidfd still names this live process: its "Pid:" turns to -1 once the process is reaped,
// which is the only way its number can come to name another.
bool pidfdNames(int pidfd, pid_t pid) {
    if (pidfd < 0 || pid <= 0) return false;
    std::string path = "/proc/self/fdinfo/" + std::to_string(pidfd);
    Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    auto info = readToEnd(fd.get(), maxProcFileBytes);
    if (!info) return false;
    auto named = numberAfter(*info, "\nPid:");
    return named && *named == pid;
}

std::optional<ImageIdentity> imageAt(int directory) {
    struct stat status {};
    if (fstatat(directory, "exe", &status, 0) != 0) return std::nullopt;
    return ImageIdentity{status.st_dev, status.st_ino};
}

Unexpected<PeerRefusal> refuse(PeerRefusal::Kind kind, std::string reason) {
    return failWith(PeerRefusal{kind, std::nullopt, std::move(reason)});
}

bool onlyRootCanChange(const struct stat& status) {
    return status.st_uid == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool installedSetGroupID(const struct stat& image, gid_t clientGroup) {
    return S_ISREG(image.st_mode) && onlyRootCanChange(image) && (image.st_mode & S_ISGID) != 0 &&
           image.st_gid == clientGroup;
}

std::string groupText(gid_t group) {
    return "gid " + std::to_string(group);
}

// Why a process runs without the client group, as plainly as the machine lets us say it.
std::string whyWithoutTheGroup(const std::string& procPath, const struct stat& image,
                               gid_t clientGroup) {
    struct statvfs mount {};
    if (statvfs((procPath + "/exe").c_str(), &mount) == 0 && (mount.f_flag & ST_NOSUID) != 0)
        return "its executable lies on a file system mounted nosuid, where the kernel cannot "
               "give it the client group";
    if (!installedSetGroupID(image, clientGroup))
        return "its executable is not installed as the client (root-owned, writable by root "
               "only, set-group-ID to " +
               groupText(clientGroup) + ")";
    return "the kernel withheld the group: it was started under a tracer or with no_new_privs, "
           "or it connected before it ran the client";
}

// Absent when the executable at `path` (a path on this machine, as /proc names it) sits inside
// the system root in directories that only root can change, from the root down, and the file
// is installed as the client.
[[nodiscard]] std::optional<std::string> notInstalledAsTheClient(const std::string& path,
                                                                 const struct stat& image,
                                                                 gid_t clientGroup) {
    std::string root = paths::systemRoot();
    if (root.empty() || path.size() <= root.size() + 1 || !path.starts_with(root) ||
        path[root.size()] != '/')
        return std::string("it does not lie inside the system root");
    // Whoever can change a directory on the way can put another file or signature in place.
    for (std::size_t end = root.size(); end != std::string::npos; end = path.find('/', end + 1)) {
        std::string directory = path.substr(0, end);
        struct stat status {};
        if (lstat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
            !onlyRootCanChange(status)) {
            std::string shown = end == root.size() ? "the system root" : paths::unmap(directory);
            return shown + " is not a directory that only root can change";
        }
    }
    if (!installedSetGroupID(image, clientGroup))
        return "it is not installed as the client (root-owned, writable by root only, "
               "set-group-ID to " +
               groupText(clientGroup) + ")";
    return std::nullopt;
}

using ParsedRequirement = decltype(parseRequirement(std::string_view{}));

// Every connection states the same requirement: its text is parsed once, and the result kept
// for as long as the text stays the same.
std::shared_ptr<const ParsedRequirement> parsedRequirement(std::string_view text) {
    static std::mutex mutex;
    static std::string lastText;
    static std::shared_ptr<const ParsedRequirement> last;
    {
        std::lock_guard lock(mutex);
        if (last && lastText == text) return last;
    }
    auto parsed = std::make_shared<const ParsedRequirement>(parseRequirement(text));
    std::lock_guard lock(mutex);
    lastText = text;
    last = parsed;
    return parsed;
}

}  // namespace

PeerVerification verifyPeer(const Peer& peer, const AdmissionDemand& demand) {
    using Kind = PeerRefusal::Kind;
    pid_t pid = peer.pid;
    std::string who = "process " + std::to_string(pid);
    if (demand.clientGroup == 0) return refuse(Kind::hardenedRuntime, "no client group is set");
    if (!pidfdNames(peer.pidfd, pid)) return refuse(Kind::processGone, who + " is gone");
    std::string procPath = "/proc/" + std::to_string(pid);
    Descriptor directory(open(procPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Checked again now that the directory is open: it belongs to the process the pidfd holds.
    if (directory.get() < 0 || !pidfdNames(peer.pidfd, pid))
        return refuse(Kind::processGone, who + " is gone");

    // The image first: an exec after this point shows as another image at the end.
    struct stat image {};
    char linkTarget[4096];
    ssize_t linkLength = readlinkat(directory.get(), "exe", linkTarget, sizeof linkTarget);
    if (fstatat(directory.get(), "exe", &image, 0) != 0 || linkLength <= 0 ||
        static_cast<std::size_t>(linkLength) >= sizeof linkTarget) {
        return refuse(Kind::unreadableProcess, who + ": cannot find its executable");
    }
    std::string executablePath(linkTarget, static_cast<std::size_t>(linkLength));
    ImageIdentity identity{image.st_dev, image.st_ino};
    std::string shown = who + " (" + paths::unmap(executablePath) + ")";

    if (peer.group != demand.clientGroup) {
        return refuse(Kind::hardenedRuntime,
                      shown + " does not run with the client group (" +
                          groupText(demand.clientGroup) +
                          "): " + whyWithoutTheGroup(procPath, image, demand.clientGroup));
    }
    // The kernel shows a non-dumpable process's entries as root's.
    struct stat processStatus {};
    if (fstatat(directory.get(), "stat", &processStatus, 0) != 0)
        return refuse(Kind::unreadableProcess, who + ": cannot read its process information");
    if (processStatus.st_uid != 0)
        return refuse(Kind::hardenedRuntime,
                      shown +
                          " is dumpable: processes of its user could trace it or write its "
                          "memory");
    auto status = readAt(directory.get(), "status");
    auto tracer = status ? numberAfter(*status, "\nTracerPid:") : std::nullopt;
    if (!tracer) return refuse(Kind::unreadableProcess, who + ": no tracer state");
    if (*tracer != 0)
        return refuse(Kind::traced, who + " is traced by process " + std::to_string(*tracer));

    if (auto why = notInstalledAsTheClient(executablePath, image, demand.clientGroup))
        return refuse(Kind::notInstalled, shown + ": " + *why);
    // Opened by its path inside the protected directories, and only if that is still the very
    // file the process runs.
    Descriptor executable(
        open(executablePath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (executable.get() < 0 || fstat(executable.get(), &opened) != 0 ||
        opened.st_dev != image.st_dev || opened.st_ino != image.st_ino)
        return refuse(Kind::processGone, who + " changed its executable while being verified");

    auto check = verifyExecutable(executable.get(), executablePath + std::string(signatureSuffix),
                                  demand.deadline);
    if (!check) {
        const auto& failure = check.error();
        Kind kind =
            failure.reason == SignatureRefusal::deadlinePassed ? Kind::timedOut : Kind::signature;
        return failWith(PeerRefusal{kind, failure.reason, shown + ": " + failure.message});
    }
    auto& signing = *check;

    // An exec while we looked would have put another image behind /proc/PID/exe.
    auto imageNow = imageAt(directory.get());
    if (!pidfdNames(peer.pidfd, pid) || !imageNow || *imageNow != identity)
        return refuse(Kind::processGone, who + " changed its executable while being verified");

    auto requirement = parsedRequirement(demand.requirement);
    const auto& parsed = *requirement;
    if (!parsed)
        return refuse(Kind::requirement,
                      "code requirement does not parse: " + parsed.error().message);
    if (!evaluate(*parsed, signing)) {
        return refuse(Kind::requirement, shown + ", identifier \"" + signing.identifier +
                                             "\", OU \"" +
                                             text::joined(signing.leafSubjectOUs, ", ") +
                                             "\" does not satisfy the code requirement");
    }
    return VerifiedPeer{std::move(signing), identity};
}

std::optional<ImageIdentity> currentImage(pid_t pid, int pidfd) {
    if (!pidfdNames(pidfd, pid)) return std::nullopt;
    std::string procPath = "/proc/" + std::to_string(pid);
    Descriptor directory(open(procPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0 || !pidfdNames(pidfd, pid)) return std::nullopt;
    return imageAt(directory.get());
}

}  // namespace ulvex::platform::codesign
