#pragma once

#include <sys/un.h>

#include <string>

#include "platform/expected.h"

// Where a service's socket is: both ends need it, the client nothing else of the listener's side.
namespace ulvex::platform::xpc {

// macOS path of a service's socket.
std::string serviceSocketPath(const std::string& serviceName);

// The address of the socket at a macOS path (under the system root), or why the path does not
// fit in one.
Expected<sockaddr_un> socketAddress(const std::string& macPath);

}  // namespace ulvex::platform::xpc
