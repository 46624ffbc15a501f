// ulvexctl interface tunnel-mtu IF N
#include "InterfaceMTUSetup.h"

namespace ulvex::ctl {
namespace {

const CommandRegistration tunnelMTU(
    "interface tunnel-mtu", "set the MTU of a tunnel interface (1280 to 1500)",
    interfaceMTUSetup(protocol::Selector::setRawInterfaceMTU, "the tunnel, e.g. utun3",
                      "bytes, 1280 to 1500", "ulvexctl interface tunnel-mtu utun1 1400",
                      std::pair<std::int64_t, std::int64_t>{1280, 1500}));

}  // namespace
}  // namespace ulvex::ctl
