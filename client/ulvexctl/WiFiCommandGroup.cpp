// The group of the Wi-Fi subcommands.
#include "Command.h"

namespace ulvex::ctl {
namespace {

const CommandGroupRegistration wifi(
    "wifi", "Wi-Fi power, preferred networks and the known-networks file",
    "  ulvexctl wifi known-networks --list\n  ulvexctl wifi power Wi-Fi on\n"
    "  ulvexctl wifi add Wi-Fi \"Harbour View 5G\" \"WPA/WPA2 Personal\" --password-file -");

}  // namespace
}  // namespace ulvex::ctl
