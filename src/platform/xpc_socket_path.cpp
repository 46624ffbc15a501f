// The service's socket path, apart from the listener: the client needs it, and nothing else of
// the listener's side.
#include "platform/xpc.h"

namespace ulvex::platform::xpc {

std::string Listener::socketPath(const std::string& serviceName) {
    return "/var/run/" + serviceName + ".socket";
}

}  // namespace ulvex::platform::xpc
