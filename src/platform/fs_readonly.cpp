#include "platform/fs_readonly.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/paths.h"

namespace ulvex::platform::fs {

Expected<ReadOnlyFile, int> ReadOnlyFile::open(std::string_view macPath) {
    int fd = ::open(paths::map(macPath).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failWith(errno);
    return ReadOnlyFile(fd);
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

ReadOnlyFile::~ReadOnlyFile() {
    close();
}

ReadOnlyFile::ReadResult ReadOnlyFile::read(std::uint8_t* buffer, std::size_t capacity) {
    if (fd_ < 0) return {0, EBADF};
    ssize_t got = ::read(fd_, buffer, capacity);
    if (got < 0) return {0, errno};
    return {static_cast<std::size_t>(got), 0};
}

void ReadOnlyFile::close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::string errorText(int number) {
    return std::strerror(number);
}

}  // namespace ulvex::platform::fs
