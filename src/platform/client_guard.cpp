#include "platform/client_guard.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace ulvex::platform::client_guard {

Expected<Executable> thisExecutable() {
    char target[4096];
    ssize_t length = ::readlink("/proc/self/exe", target, sizeof target);
    if (length < 0) return fail(std::string("/proc/self/exe: ") + std::strerror(errno));
    if (length == 0 || static_cast<std::size_t>(length) >= sizeof target)
        return fail("/proc/self/exe: no path of at most " + std::to_string(sizeof target - 1) +
                    " bytes");
    struct stat status {};
    if (::stat("/proc/self/exe", &status) != 0)
        return fail(std::string("/proc/self/exe: ") + std::strerror(errno));
    Executable executable;
    executable.path.assign(target, static_cast<std::size_t>(length));
    executable.installed = (status.st_mode & S_ISGID) != 0;
    if (executable.installed) {
        auto at = executable.path.rfind("/Applications/");
        if (at != std::string::npos && at > 0) executable.root = executable.path.substr(0, at);
    }
    return executable;
}

std::optional<int> standardDescriptorConnectedTo(const std::string& socketPath) {
    struct stat service {};
    const bool serviceKnown = ::stat(socketPath.c_str(), &service) == 0;
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat status {};
        if (::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) continue;
        sockaddr_un peer{};
        socklen_t size = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 ||
            peer.sun_family != AF_UNIX || size <= offsetof(sockaddr_un, sun_path))
            continue;
        std::string name(peer.sun_path,
                         ::strnlen(peer.sun_path, size - offsetof(sockaddr_un, sun_path)));
        if (name.empty()) continue;  // unnamed (a socket pair) or abstract
        if (name == socketPath) return fd;
        // The listener's name as it was bound may spell the path another way.
        struct stat named {};
        if (serviceKnown && ::stat(name.c_str(), &named) == 0 && named.st_dev == service.st_dev &&
            named.st_ino == service.st_ino)
            return fd;
    }
    return std::nullopt;
}

Expected<> forbidExec() {
#if defined(__x86_64__)
    constexpr unsigned arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned arch = AUDIT_ARCH_AARCH64;
#else
    return fail("no filter for this architecture");
#endif
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_execve, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_execveat, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // Required for an unprivileged filter; it changes nothing for a process that runs nothing.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return fail(std::string("no_new_privs: ") + std::strerror(errno));
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) != 0)
        return fail(std::string("seccomp: ") + std::strerror(errno));
    return {};
}

}  // namespace ulvex::platform::client_guard
