#include "platform/xpc_socket_path.h"

namespace ulvex::platform::xpc {

std::string serviceSocketPath(const std::string& serviceName) {
    return "/var/run/" + serviceName + ".socket";
}

}  // namespace ulvex::platform::xpc
