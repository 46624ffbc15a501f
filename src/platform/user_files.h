#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Files a person names on a command line (a password file, an output file): paths of this
// machine as given, never mapped into the system root.
namespace ulvex::platform::user_files {

struct ReadOutcome {
    std::string bytes;
    std::optional<std::string> error;  // why not, also when the file is longer than the limit
};
// The whole file, at most `limit` bytes.
[[nodiscard]] ReadOutcome read(const std::string& path, std::size_t limit);

// Creates or truncates the file, readable and writable by its owner only when it is created,
// and writes `bytes` to it. Absent on success, else why not.
[[nodiscard]] std::optional<std::string> write(const std::string& path, std::string_view bytes);

}  // namespace ulvex::platform::user_files
