// The group of the Wi-Fi subcommands.
#include "Command.h"

namespace ulvex::ctl {
namespace {

const CommandGroupRegistration wifi("wifi",
                                    "Wi-Fi power, preferred networks and the known-networks file");

}  // namespace
}  // namespace ulvex::ctl
