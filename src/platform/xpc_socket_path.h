#pragma once

#include <string>

// Where a service's socket is: both ends need it, the client nothing else of the listener's side.
namespace ulvex::platform::xpc {

// macOS path of a service's socket.
std::string serviceSocketPath(const std::string& serviceName);

}  // namespace ulvex::platform::xpc
