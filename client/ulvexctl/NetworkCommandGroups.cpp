// The groups of the network configuration subcommands.
#include "Command.h"

namespace ulvex::ctl {
namespace {

const CommandGroupRegistration service(
    "service", "a network service's IP configuration and the service order");
const CommandGroupRegistration interface(
    "interface", "an interface's hold-until-needed flag, MTU and DHCP re-lease");

}  // namespace
}  // namespace ulvex::ctl
