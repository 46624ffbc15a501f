// The lock that lets one `ulvex-sim launchd` serve a simulated Mac at a time.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/State.h"
#include "launchd/LaunchdRecord.h"

namespace ulvex::sim {
namespace {

std::string lockPath(const std::string& root) {
    return stateDirectory(root) + "/launchd.serving";
}

pid_t pidIn(int fd) {
    char text[32] = {};
    ssize_t n = ::pread(fd, text, sizeof(text) - 1, 0);
    return n > 0 ? static_cast<pid_t>(std::atol(text)) : 0;
}

}  // namespace

Expected<ServingLock> takeServingLock(const std::string& root) {
    ServingLock lock;
    std::error_code ec;
    std::filesystem::create_directories(stateDirectory(root), ec);
    int fd = ::open(lockPath(root).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return fail("cannot open " + lockPath(root) + ": " + std::strerror(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        if (error != EWOULDBLOCK) {
            ::close(fd);
            return fail("cannot lock " + lockPath(root) + ": " + std::strerror(error));
        }
        lock.holder = pidIn(fd);
        ::close(fd);
        return lock;
    }
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        std::string why = "cannot write " + lockPath(root) + ": " + std::strerror(errno);
        ::close(fd);
        return fail(std::move(why));
    }
    lock.fd = fd;
    return lock;
}

std::optional<pid_t> servingLaunchd(const std::string& root) {
    int fd = ::open(lockPath(root).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::optional<pid_t> holder;
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) holder = pidIn(fd);
    ::close(fd);
    return holder;
}

}  // namespace ulvex::sim
