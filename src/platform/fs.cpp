#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "platform/descriptor.h"
#include "platform/fs_faults.h"
#include "platform/paths.h"

namespace ulvex::platform::fs {
namespace {

using faults::Call;

// One system call through the fault seam: the injected error number, else the call's own. The
// result is the call's (or -1 with errno set to the injected number).
template <class Run>
auto seamed(Call call, std::string_view macPath, Run run) -> decltype(run()) {
    if (int injected = faults::before(call, macPath); injected != 0) {
        errno = injected;
        return -1;
    }
    auto result = run();
    const int error = errno;
    if (result >= 0) faults::after(call, macPath);
    errno = error;
    return result;
}

Unexpected<Error> failed(std::string_view macPath, std::string_view verb, int error) {
    return fail(failureText(macPath, verb, error));
}

Unexpected<FileError> fileFailed(std::string_view macPath, std::string_view verb, int error) {
    return failWith(FileError{std::string(macPath), error, failureText(macPath, verb, error)});
}

std::string parentOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool writeAll(int fd, std::string_view data, std::string_view macPath) {
    while (!data.empty()) {
        ssize_t n =
            seamed(Call::write, macPath, [&] { return ::write(fd, data.data(), data.size()); });
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

[[nodiscard]] Expected<void> syncDirectoryOf(const std::string& hostPath,
                                             std::string_view macPath) {
    // Until its directory is synced, a power loss may take the new entry (or bring back the
    // removed one): the record is not yet written.
    Descriptor dir(::open(parentOf(hostPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return failed(macPath, "written", errno);
    if (seamed(Call::syncDirectory, macPath, [&] { return ::fsync(dir.get()); }) != 0)
        return failed(macPath, "written", errno);
    return {};
}

std::string temporaryNameFor(const std::string& hostPath) {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937_64 random{std::random_device{}()};
    return hostPath + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++) + "." +
           std::to_string(random() & 0xffffff);
}

}  // namespace

bool FileError::missing() const {
    // A path through something that is not a directory names nothing that could exist.
    return number == ENOENT || number == ENOTDIR;
}

std::string failureText(std::string_view macPath, std::string_view verb, int number) {
    return std::string(macPath) + " could not be " + std::string(verb) + ": " +
           std::strerror(number) + " (" + errorName(number) + ")";
}

Expected<std::string, FileError> readFile(std::string_view macPath) {
    std::string hostPath = paths::map(macPath);
    Descriptor fd(seamed(Call::open, macPath,
                         [&] { return ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (fd.get() < 0) return fileFailed(macPath, "read", errno);
    std::string bytes;
    char buffer[16384];
    for (;;) {
        ssize_t got =
            seamed(Call::read, macPath, [&] { return ::read(fd.get(), buffer, sizeof buffer); });
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fileFailed(macPath, "read", errno);
        if (got == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

Expected<bool, FileError> present(std::string_view macPath) {
    struct stat st {};
    std::string hostPath = paths::map(macPath);
    if (seamed(Call::stat, macPath, [&] { return ::lstat(hostPath.c_str(), &st); }) == 0)
        return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return fileFailed(macPath, "examined", errno);
}

namespace {

// Writes and syncs a temporary file beside the target; the caller puts it in place. Returns the
// failure, with the temporary already removed.
[[nodiscard]] Expected<void> writeTemporary(const std::string& temporary, std::string_view macPath,
                                            std::string_view contents, mode_t permissions,
                                            Outlives outlives) {
    Descriptor fd(seamed(Call::create, macPath, [&] {
        return ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      permissions);
    }));
    if (fd.get() < 0) return failed(macPath, "written", errno);
    auto removeAndFail = [&] {
        int error = errno;
        ::unlink(temporary.c_str());
        return failed(macPath, "written", error);
    };
    // The mode given to open is filtered by the umask; the record's permissions are not.
    if (seamed(Call::chmod, macPath, [&] { return ::fchmod(fd.get(), permissions); }) != 0)
        return removeAndFail();
    if (!writeAll(fd.get(), contents, macPath)) return removeAndFail();
    if (outlives == Outlives::powerLoss &&
        seamed(Call::sync, macPath, [&] { return ::fsync(fd.get()); }) != 0)
        return removeAndFail();
    if (seamed(Call::close, macPath, [&] { return ::close(fd.release()); }) != 0)
        return removeAndFail();
    return {};
}

}  // namespace

Expected<void> writeAtomic(std::string_view macPath, std::string_view contents, mode_t permissions,
                           Outlives outlives) {
    std::string hostPath = paths::map(macPath);
    std::string temporary = temporaryNameFor(hostPath);
    if (auto written = writeTemporary(temporary, macPath, contents, permissions, outlives);
        !written)
        return written;
    if (seamed(Call::rename, macPath,
               [&] { return ::rename(temporary.c_str(), hostPath.c_str()); }) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return failed(macPath, "written", error);
    }
    if (outlives == Outlives::processCrash) return {};
    return syncDirectoryOf(hostPath, macPath);
}

Expected<void> createWithContents(std::string_view macPath, std::string_view contents,
                                  mode_t permissions) {
    std::string hostPath = paths::map(macPath);
    std::string temporary = temporaryNameFor(hostPath);
    if (auto written =
            writeTemporary(temporary, macPath, contents, permissions, Outlives::powerLoss);
        !written)
        return written;
    // The whole file appears under its name at once, and only when nothing has that name yet:
    // a crash or a failed write never leaves a partial record that then counts as existing.
    int linked =
        seamed(Call::link, macPath, [&] { return ::link(temporary.c_str(), hostPath.c_str()); });
    int error = errno;
    ::unlink(temporary.c_str());
    if (linked != 0) return failed(macPath, "written", error);
    return syncDirectoryOf(hostPath, macPath);
}

Expected<void> remove(std::string_view macPath, Outlives outlives) {
    std::string hostPath = paths::map(macPath);
    if (seamed(Call::unlink, macPath, [&] { return ::unlink(hostPath.c_str()); }) != 0) {
        if (errno == ENOENT) return {};
        return failed(macPath, "removed", errno);
    }
    if (outlives == Outlives::processCrash) return {};
    // A cleared record must stay cleared after a power loss (a lifted blackout's flag file).
    return syncDirectoryOf(hostPath, macPath);
}

Expected<void> removeLeftoverTemporaries(std::string_view macDirectory, std::string_view prefix) {
    const std::string host = paths::map(macDirectory);
    DIR* dir = ::opendir(host.c_str());
    if (dir == nullptr) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        return failed(macDirectory, "read", errno);
    }
    const std::string own = ".tmp." + std::to_string(::getpid()) + ".";
    std::vector<std::string> leftovers;
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        const auto tmp = name.find(".tmp.");
        if (!name.starts_with(prefix) || tmp == std::string_view::npos ||
            name.substr(tmp).starts_with(own))
            continue;
        leftovers.emplace_back(name);
    }
    const int error = errno;
    ::closedir(dir);
    if (error != 0) return failed(macDirectory, "read", error);
    for (const auto& name : leftovers) {
        // Removed like a record: a power loss must not bring one back as if it were new.
        if (auto removed = remove(std::string(macDirectory) + "/" + name); !removed) return removed;
    }
    return {};
}

bool exists(std::string_view macPath) {
    struct stat st {};
    return ::lstat(paths::map(macPath).c_str(), &st) == 0;
}

Expected<void> createDirectory(std::string_view macPath, mode_t permissions) {
    std::string hostPath = paths::map(macPath);
    if (seamed(Call::mkdir, macPath, [&] { return ::mkdir(hostPath.c_str(), permissions); }) != 0) {
        if (errno == EEXIST) {
            struct stat st {};
            if (::stat(hostPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
            return failed(macPath, "created", EEXIST);
        }
        return failed(macPath, "created", errno);
    }
    if (::chmod(hostPath.c_str(), permissions) != 0) return failed(macPath, "created", errno);
    // Records written into a new directory are durable only once its own entry is.
    return syncDirectoryOf(hostPath, macPath);
}

Expected<void> createDirectories(std::string_view macPath, mode_t permissions) {
    std::string path(macPath);
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        if (auto created = createDirectory(path.substr(0, slash), permissions); !created)
            return created;
    }
    return createDirectory(path, permissions);
}

std::optional<std::chrono::system_clock::time_point> modificationDate(std::string_view macPath) {
    struct stat st {};
    if (::stat(paths::map(macPath).c_str(), &st) != 0) return std::nullopt;
    auto since =
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

std::optional<FileStatus> lstat(std::string_view macPath) {
    struct stat st {};
    if (::lstat(paths::map(macPath).c_str(), &st) != 0) return std::nullopt;
    FileStatus status{};
    if (S_ISREG(st.st_mode)) {
        status.type = FileStatus::Type::regular;
    } else if (S_ISDIR(st.st_mode)) {
        status.type = FileStatus::Type::directory;
    } else if (S_ISLNK(st.st_mode)) {
        status.type = FileStatus::Type::symlink;
    } else {
        status.type = FileStatus::Type::other;
    }
    status.owner = st.st_uid;
    status.group = st.st_gid;
    status.permissions = st.st_mode & 07777;
    status.device = st.st_dev;
    status.inode = st.st_ino;
    return status;
}

}  // namespace ulvex::platform::fs
