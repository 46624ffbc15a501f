#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/expected.h"

// Files a person names on the client's command line: a regular file through the bounded reader,
// or "-" for standard input.
namespace ulvex::client {

// How long standard input may stay silent before the client stops waiting for it.
inline constexpr std::chrono::seconds standardInputPatience{10};

// The whole file (at most `limit` bytes), or why not. "-" and "/dev/stdin" are standard input,
// read to its end within the same bound and `standardInputPatience`; a terminal there is refused
// (nothing to read without a prompt). Descriptors the client does not keep (a process
// substitution's /dev/fd/N) and named pipes are refused with the way to pipe on standard input.
[[nodiscard]] Expected<std::string> readUserFile(const std::string& path, std::size_t limit);

// Standard input up to its first line end (without it) or its end; absent at once at its end.
// `timedOut` is set when it stayed silent for `standardInputPatience`; `tooLong` when the line
// went past `limit`.
struct StandardInputLine {
    std::optional<std::string> line;
    bool timedOut = false;
    bool tooLong = false;
};
StandardInputLine readStandardInputLine(std::size_t limit);

// Whether `path` names standard input ("-" or "/dev/stdin").
bool isStandardInput(const std::string& path);

}  // namespace ulvex::client
