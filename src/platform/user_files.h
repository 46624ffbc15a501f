#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/expected.h"

// Files a person names on a command line (a password file, an output file): paths of this
// machine as given, never mapped into the system root.
namespace ulvex::platform::user_files {

// The whole file, at most `limit` bytes; else why not (also when the file is longer).
[[nodiscard]] Expected<std::string> read(const std::string& path, std::size_t limit);

// Creates or truncates the file, readable and writable by its owner only and of the caller's
// real group when it is created, and writes `bytes` to it.
[[nodiscard]] Expected<> write(const std::string& path, std::string_view bytes);

}  // namespace ulvex::platform::user_files
