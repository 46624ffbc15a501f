#include "platform/user_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/descriptor.h"

namespace ulvex::platform::user_files {

namespace {

const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a plain file";
}

std::string tooLong(std::size_t limit) {
    return "longer than " + std::to_string(limit) + " bytes, the most read from a file here";
}

}  // namespace

Expected<std::string> read(const std::string& path, std::size_t limit) {
    // Non-blocking, so that a FIFO cannot hold the open; only a regular file is read.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return fail(std::strerror(errno));
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return fail(std::strerror(errno));
    if (!S_ISREG(status.st_mode))
        return fail(std::string("not a regular file (") + kindOf(status.st_mode) + ")");
    if (static_cast<std::uint64_t>(status.st_size) > limit) return fail(tooLong(limit));
    std::string bytes;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(std::strerror(errno));
        if (got == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(got));
        if (bytes.size() > limit) return fail(tooLong(limit));
    }
}

Expected<> write(const std::string& path, std::string_view bytes) {
    Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    const bool created = fd.get() >= 0;
    if (!created && errno == EEXIST)
        fd = Descriptor(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return fail(std::strerror(errno));
    // A set-group-ID program creates files of its own group: the file is the person's, of
    // their group.
    if (created && ::getegid() != ::getgid() &&
        ::fchown(fd.get(), static_cast<uid_t>(-1), ::getgid()) != 0)
        return fail(std::string("cannot give it your group: ") + std::strerror(errno));
    while (!bytes.empty()) {
        ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(std::strerror(errno));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd.release()) != 0) return fail(std::strerror(errno));
    return {};
}

}  // namespace ulvex::platform::user_files
