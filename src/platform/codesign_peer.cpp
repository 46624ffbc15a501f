#include "platform/codesign_peer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "platform/descriptor.h"
#include "platform/paths.h"

namespace ulvex::platform::codesign {
namespace {

// The environment may hold a quarter of the stack limit; a process beyond this is refused.
constexpr std::size_t maxProcFileBytes = 8 << 20;
constexpr std::size_t maxCachedPeers = 256;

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

struct ProcessStat {
    unsigned long long startTime;         // field 22
    unsigned long long environmentStart;  // field 50
    unsigned long long environmentEnd;    // field 51: 0 while an exec lays out the new image
    friend bool operator==(const ProcessStat&, const ProcessStat&) = default;
};

// Fields of /proc/PID/stat, counted after the command name (which may itself hold ") ").
std::optional<ProcessStat> processStat(int directory) {
    auto stat = readAt(directory, "stat");
    if (!stat) return std::nullopt;
    auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::vector<std::string_view> fields;  // fields[0] is field 3
    std::string_view rest(*stat);
    rest.remove_prefix(close + 1);
    while (!rest.empty()) {
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n'))
            rest.remove_prefix(1);
        auto end = rest.find_first_of(" \n");
        if (end == std::string_view::npos) end = rest.size();
        if (end > 0) fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    auto number = [&](std::size_t field) -> std::optional<unsigned long long> {
        if (field < 3 || field - 3 >= fields.size()) return std::nullopt;
        unsigned long long value = 0;
        auto text = fields[field - 3];
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
        return value;
    };
    auto started = number(22);
    auto environmentStart = number(50);
    auto environmentEnd = number(51);
    if (!started || !environmentStart || !environmentEnd) return std::nullopt;
    return ProcessStat{*started, *environmentStart, *environmentEnd};
}

// The loader variables the hardened runtime would not let through; absent when none is set.
std::optional<std::string> forbiddenLoaderVariable(std::string_view environment) {
    for (std::string_view name : {"LD_PRELOAD", "LD_AUDIT", "LD_LIBRARY_PATH"}) {
        std::size_t at = 0;
        while (at < environment.size()) {
            auto end = environment.find('\0', at);
            if (end == std::string_view::npos) end = environment.size();
            std::string_view entry = environment.substr(at, end - at);
            if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
                return std::string(name);
            at = end + 1;
        }
    }
    return std::nullopt;
}

std::optional<ImageIdentity> imageAt(int directory) {
    struct stat status {};
    if (fstatat(directory, "exe", &status, 0) != 0) return std::nullopt;
    return ImageIdentity{status.st_dev, status.st_ino};
}

using CacheKey = std::tuple<pid_t, unsigned long long, dev_t, ino_t>;
std::mutex cacheMutex;
std::map<CacheKey, SigningInformation> cache;

std::optional<SigningInformation> cached(const CacheKey& key) {
    std::lock_guard lock(cacheMutex);
    auto found = cache.find(key);
    if (found == cache.end()) return std::nullopt;
    return found->second;
}

void remember(const CacheKey& key, const SigningInformation& signing) {
    std::lock_guard lock(cacheMutex);
    // Entries of ended processes are never looked up again; dropping all at the bound keeps
    // the table small without tracking process exits.
    if (cache.size() >= maxCachedPeers) cache.clear();
    cache.emplace(key, signing);
}

PeerRefusal refuse(PeerRefusal::Kind kind, std::string reason) {
    return PeerRefusal{kind, std::nullopt, std::move(reason)};
}

}  // namespace

PeerVerification verifyPeer(pid_t pid, int pidfd, std::string_view requirement) {
    using Kind = PeerRefusal::Kind;
    std::string who = "process " + std::to_string(pid);
    if (!pidfdNames(pidfd, pid)) return refuse(Kind::processGone, who + " is gone");
    std::string procPath = "/proc/" + std::to_string(pid);
    Descriptor directory(open(procPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Checked again now that the directory is open: it belongs to the process the pidfd holds.
    if (directory.get() < 0 || !pidfdNames(pidfd, pid))
        return refuse(Kind::processGone, who + " is gone");

    // The image first: an exec after this point shows as another image at the end.
    Descriptor image(openat(directory.get(), "exe", O_RDONLY | O_CLOEXEC));
    struct stat imageStatus {};
    char linkTarget[4096];
    ssize_t linkLength = readlinkat(directory.get(), "exe", linkTarget, sizeof linkTarget);
    if (image.get() < 0 || fstat(image.get(), &imageStatus) != 0 || linkLength <= 0 ||
        static_cast<std::size_t>(linkLength) >= sizeof linkTarget) {
        return refuse(Kind::unreadableProcess, who + ": cannot open its executable");
    }
    std::string executablePath(linkTarget, static_cast<std::size_t>(linkLength));
    ImageIdentity identity{imageStatus.st_dev, imageStatus.st_ino};

    // An exec swaps the memory the environment is read from, and while it lays out the new
    // image /proc shows the new executable with an empty environment, which would hide a loader
    // variable. So the environment counts only when it is exactly the range the process's stat
    // names before and after the read.
    auto before = processStat(directory.get());
    auto status = readAt(directory.get(), "status");
    auto environment = readAt(directory.get(), "environ");
    auto after = processStat(directory.get());
    if (!before || !after || !status || !environment)
        return refuse(Kind::unreadableProcess, who + ": cannot read its process information");
    if (*before != *after || after->environmentEnd == 0 ||
        after->environmentEnd - after->environmentStart != environment->size())
        return refuse(Kind::unreadableProcess, who + " is in the middle of an exec");
    auto tracer = numberAfter(*status, "\nTracerPid:");
    if (!tracer) return refuse(Kind::unreadableProcess, who + ": no tracer state");
    if (*tracer != 0)
        return refuse(Kind::traced, who + " is traced by process " + std::to_string(*tracer));
    if (auto variable = forbiddenLoaderVariable(*environment))
        return refuse(Kind::hardenedRuntime, who + " runs with " + *variable + " set");

    CacheKey key{pid, after->startTime, identity.device, identity.inode};
    auto signing = cached(key);
    if (!signing) {
        auto check = verifyExecutable(image.get(), executablePath + std::string(signatureSuffix));
        if (auto* failure = std::get_if<SignatureFailure>(&check)) {
            return PeerRefusal{
                Kind::signature, failure->reason,
                who + " (" + paths::unmap(executablePath) + "): " + failure->message};
        }
        signing = std::get<SigningInformation>(std::move(check));
        remember(key, *signing);
    }

    // An exec while we looked would have put another image behind /proc/PID/exe.
    auto imageNow = imageAt(directory.get());
    if (!pidfdNames(pidfd, pid) || !imageNow || *imageNow != identity)
        return refuse(Kind::processGone, who + " changed its executable while being verified");

    auto parsed = parseRequirement(requirement);
    if (auto* error = std::get_if<RequirementParseError>(&parsed))
        return refuse(Kind::requirement, "code requirement does not parse: " + error->message);
    if (!evaluate(std::get<Requirement>(parsed), *signing)) {
        std::string ous;
        for (const auto& ou : signing->leafSubjectOUs)
            ous += (ous.empty() ? "" : ", ") + ou;
        return refuse(Kind::requirement, who + " (" + paths::unmap(executablePath) +
                                             ", identifier \"" + signing->identifier + "\", OU \"" +
                                             ous + "\") does not satisfy the code requirement");
    }
    return VerifiedPeer{std::move(*signing), identity};
}

std::optional<ImageIdentity> currentImage(pid_t pid, int pidfd) {
    if (!pidfdNames(pidfd, pid)) return std::nullopt;
    std::string procPath = "/proc/" + std::to_string(pid);
    Descriptor directory(open(procPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0 || !pidfdNames(pidfd, pid)) return std::nullopt;
    return imageAt(directory.get());
}

void resetPeerCache() {
    std::lock_guard lock(cacheMutex);
    cache.clear();
}

}  // namespace ulvex::platform::codesign
