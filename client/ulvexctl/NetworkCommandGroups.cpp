// The groups of the network configuration subcommands.
#include "Command.h"

namespace ulvex::ctl {
namespace {

const CommandGroupRegistration service(
    "service", "a network service's IP configuration and the service order",
    "  ulvexctl service list-order\n  ulvexctl service ipv4 Wi-Fi dhcp\n"
    "  ulvexctl service order Wi-Fi Ethernet \"Thunderbolt Bridge\"");
const CommandGroupRegistration interface(
    "interface", "an interface's hold-until-needed flag, MTU and DHCP re-lease",
    "  ulvexctl interface mtu en1 9000\n  ulvexctl interface tunnel-mtu utun1 1400\n"
    "  ulvexctl interface hold en1 on");

}  // namespace
}  // namespace ulvex::ctl
