#pragma once

#include <string>

#include "platform/sysconfig.h"

namespace ulvex::netconfig {

// Asks the configuration daemon to configure the interface afresh (its DHCP lease renewed);
// true when it agreed. False when the system knows no interface by that name.
[[nodiscard]] bool forceConfigurationRefresh(platform::sysconfig::SystemConfiguration& sc,
                                             const std::string& bsdName);
[[nodiscard]] bool forceConfigurationRefresh(const std::string& bsdName);

}  // namespace ulvex::netconfig
