#pragma once

// Whether a person is at the other end of a standard stream (a command-line tool talks to a
// terminal differently than to a pipe or a file).
namespace ulvex::platform::terminal {

bool standardInputIsTerminal();
bool standardErrorIsTerminal();

}  // namespace ulvex::platform::terminal
