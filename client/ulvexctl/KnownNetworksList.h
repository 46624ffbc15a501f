#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.h"

// The networks a known-networks property list remembers, read with the property-list library.
namespace ulvex::ctl {

struct KnownNetwork {
    std::string ssid;      // as stored (bytes; usually UTF-8)
    std::string security;  // "WPA2 Personal", "OPEN", …; empty when not recorded
};

// In the file's order; or why the bytes are not such a list.
[[nodiscard]] Expected<std::vector<KnownNetwork>> knownNetworks(std::string_view plist);

}  // namespace ulvex::ctl
