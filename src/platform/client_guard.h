#pragma once

#include <optional>
#include <string>

#include "platform/expected.h"

// What the installed client makes sure of before it talks to the helper: it talks only to the
// system it is installed in, never with the service's connection as a standard stream (the
// process that exec'd it would relay its own calls through it), and never runs another program.
namespace ulvex::platform::client_guard {

struct Executable {
    std::string path;  // as the kernel names it
    // Set-group-ID: the installed client, whose group the kernel gave it.
    bool installed = false;
    // Installed: the system root it lives in (ROOT/Applications/... -> ROOT); empty when the
    // path holds no Applications folder.
    std::string root;
};
// This process's executable, or why it cannot be read.
Expected<Executable> thisExecutable();

// The first standard descriptor (0, 1, 2) that is a socket connected to the Unix socket at
// `socketPath` (by the name it was bound to, or the same file), or absent.
std::optional<int> standardDescriptorConnectedTo(const std::string& socketPath);

// From here on no thread of this process can execute a program (execve and execveat fail); else
// why not.
Expected<> forbidExec();

}  // namespace ulvex::platform::client_guard
