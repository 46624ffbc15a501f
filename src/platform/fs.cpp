#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <random>

#include "platform/descriptor.h"
#include "platform/paths.h"

namespace ulvex::platform::fs {
namespace {

std::string describe(std::string_view what, std::string_view macPath, int error) {
    return std::string(what) + " " + std::string(macPath) + ": " + std::strerror(error);
}

std::string parentOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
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
    Descriptor dir(::open(parentOf(hostPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return fail(describe("cannot open the directory of", macPath, errno));
    if (::fsync(dir.get()) != 0)
        return fail(describe("cannot sync the directory of", macPath, errno));
    return {};
}

std::string temporaryNameFor(const std::string& hostPath) {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937_64 random{std::random_device{}()};
    return hostPath + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++) + "." +
           std::to_string(random() & 0xffffff);
}

}  // namespace

std::optional<std::string> readFile(std::string_view macPath) {
    std::string hostPath = paths::map(macPath);
    Descriptor fd(::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    return readToEnd(fd.get(), std::numeric_limits<std::size_t>::max());
}

namespace {

// Writes and syncs a temporary file beside the target; the caller puts it in place. Returns the
// failure, with the temporary already removed.
[[nodiscard]] Expected<void> writeTemporary(const std::string& temporary, std::string_view macPath,
                                            std::string_view contents, mode_t permissions,
                                            Outlives outlives) {
    Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         permissions));
    if (fd.get() < 0) return fail(describe("cannot create a temporary file for", macPath, errno));
    auto removeAndFail = [&](std::string_view what) {
        int error = errno;
        ::unlink(temporary.c_str());
        return fail(describe(what, macPath, error));
    };
    // The mode given to open is filtered by the umask; the record's permissions are not.
    if (::fchmod(fd.get(), permissions) != 0) return removeAndFail("cannot set the permissions of");
    if (!writeAll(fd.get(), contents)) return removeAndFail("cannot write");
    if (outlives == Outlives::powerLoss && ::fsync(fd.get()) != 0)
        return removeAndFail("cannot sync");
    if (::close(fd.release()) != 0) return removeAndFail("cannot close");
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
    if (::rename(temporary.c_str(), hostPath.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return fail(describe("cannot replace", macPath, error));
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
    int linked = ::link(temporary.c_str(), hostPath.c_str());
    int error = errno;
    ::unlink(temporary.c_str());
    if (linked != 0) return fail(describe("cannot create", macPath, error));
    return syncDirectoryOf(hostPath, macPath);
}

Expected<void> remove(std::string_view macPath, Outlives outlives) {
    std::string hostPath = paths::map(macPath);
    if (::unlink(hostPath.c_str()) != 0) {
        if (errno == ENOENT) return {};
        return fail(describe("cannot remove", macPath, errno));
    }
    if (outlives == Outlives::processCrash) return {};
    // A cleared record must stay cleared after a power loss (a lifted blackout's flag file).
    return syncDirectoryOf(hostPath, macPath);
}

bool exists(std::string_view macPath) {
    struct stat st {};
    return ::lstat(paths::map(macPath).c_str(), &st) == 0;
}

Expected<void> createDirectory(std::string_view macPath, mode_t permissions) {
    std::string hostPath = paths::map(macPath);
    if (::mkdir(hostPath.c_str(), permissions) != 0) {
        if (errno == EEXIST) {
            struct stat st {};
            if (::stat(hostPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
            return fail(describe("cannot create the directory", macPath, EEXIST));
        }
        return fail(describe("cannot create the directory", macPath, errno));
    }
    if (::chmod(hostPath.c_str(), permissions) != 0) {
        return fail(describe("cannot set the permissions of", macPath, errno));
    }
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
