#include "platform/user_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/descriptor.h"

namespace ulvex::platform::user_files {

ReadOutcome read(const std::string& path, std::size_t limit) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return {"", std::strerror(errno)};
    std::string bytes;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return {"", std::strerror(errno)};
        if (got == 0) return {std::move(bytes), std::nullopt};
        bytes.append(buffer, static_cast<std::size_t>(got));
        if (bytes.size() > limit) return {"", "longer than " + std::to_string(limit) + " bytes"};
    }
}

std::optional<std::string> write(const std::string& path, std::string_view bytes) {
    Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::strerror(errno);
    while (!bytes.empty()) {
        ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::strerror(errno);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd.release()) != 0) return std::strerror(errno);
    return std::nullopt;
}

}  // namespace ulvex::platform::user_files
