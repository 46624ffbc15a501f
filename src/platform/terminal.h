#pragma once

#include <optional>
#include <string>
#include <string_view>

// The controlling terminal, for asking a person for a secret.
namespace ulvex::platform::terminal {

bool isTerminal(int fd);
// Whether a person is at the other end of standard input or standard error (a command-line tool
// talks to a terminal differently than to a pipe or a file).
bool standardInputIsTerminal();
bool standardErrorIsTerminal();

// Writes the prompt to standard error and reads one line from the terminal on fd with echo
// turned off (restored afterwards). The line end is not part of the answer. Absent when nothing
// could be read.
[[nodiscard]] std::optional<std::string> readSecretLine(int fd, std::string_view prompt);

}  // namespace ulvex::platform::terminal
