// ulvexctl interface mtu IF N
#include "InterfaceMTUSetup.h"

namespace ulvex::ctl {
namespace {

const CommandRegistration mtu(
    "interface mtu",
    "set the MTU of an interface that has a network service, within its device's range",
    interfaceMTUSetup(protocol::Selector::setInterfaceMTU, "the BSD name, e.g. en1", "bytes",
                      "ulvexctl interface mtu en1 9000"));

}  // namespace
}  // namespace ulvex::ctl
