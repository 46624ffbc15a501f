#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/expected.h"

// A file opened read-only by its macOS path and read one call at a time, with the error number
// of each call that failed (for callers whose messages name it).
namespace ulvex::platform::fs {

class ReadOnlyFile {
  public:
    // The open file, or the error number open(2) failed with.
    [[nodiscard]] static Expected<ReadOnlyFile, int> open(std::string_view macPath);

    ReadOnlyFile(ReadOnlyFile&& other) noexcept;
    ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    ~ReadOnlyFile();

    struct ReadResult {
        std::size_t count = 0;  // bytes read; 0 at the end of the file
        int error = 0;          // the error number when the read failed, else 0
    };
    // One read(2) of at most `capacity` bytes. An interrupted read is reported (EINTR), not
    // retried.
    [[nodiscard]] ReadResult read(std::uint8_t* buffer, std::size_t capacity);
    void close();

  private:
    explicit ReadOnlyFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The platform's text for an error number ("No such file or directory").
std::string errorText(int number);

}  // namespace ulvex::platform::fs
