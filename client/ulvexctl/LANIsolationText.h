#pragma once

#include <string>

#include "Command.h"

// The LAN isolation line, shared by `lan-isolation status` and `status`.
namespace ulvex::ctl {

// "on — en0, subnet …, gateway …", "suspended while the blackout stands …", "off", or why it
// is not known.
std::string lanIsolationText(const Called& lan);
// Whether the reading says the state is not known.
bool lanIsolationUnknown(const Called& lan);

}  // namespace ulvex::ctl
