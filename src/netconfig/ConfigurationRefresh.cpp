#include "netconfig/ConfigurationRefresh.h"

namespace ulvex::netconfig {

bool forceConfigurationRefresh(platform::sysconfig::SystemConfiguration& sc,
                               const std::string& bsdName) {
    auto interfaces = sc.interfaceCopyAll();
    if (!interfaces) return false;
    for (const auto& interface : *interfaces) {
        if (interface.bsdName == bsdName) return sc.interfaceForceConfigurationRefresh(interface);
    }
    return false;
}

bool forceConfigurationRefresh(const std::string& bsdName) {
    return forceConfigurationRefresh(*platform::sysconfig::current(), bsdName);
}

}  // namespace ulvex::netconfig
