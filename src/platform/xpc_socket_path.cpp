#include "platform/xpc_socket_path.h"

#include <sys/socket.h>

#include <cstring>

#include "platform/paths.h"

namespace ulvex::platform::xpc {

std::string serviceSocketPath(const std::string& serviceName) {
    return "/var/run/" + serviceName + ".socket";
}

Expected<sockaddr_un> socketAddress(const std::string& macPath) {
    std::string path = paths::map(macPath);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return fail("socket path too long: " + macPath);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

}  // namespace ulvex::platform::xpc
