#pragma once

#include <optional>
#include <string>
#include <string_view>

// The terminal a command-line tool was started from.
namespace ulvex::platform::terminal {

bool standardInputIsTerminal();
bool standardOutputIsTerminal();

// Shows `prompt` on standard error and reads one line from the terminal on standard input with
// echo off (restored afterwards, also when an interrupt ends the program meanwhile). The line
// end is not part of the answer; absent when the input ended first or is not a terminal.
std::optional<std::string> readHiddenLine(std::string_view prompt);

}  // namespace ulvex::platform::terminal
