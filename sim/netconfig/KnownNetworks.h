#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/expected.h"

// The system's known-networks file, kept in step with the preferred networks of the Wi-Fi
// devices in the "sc" record (wifi.DEVICE.preferredNetworks: ssid, security, addedAt in seconds
// since 1970, passwordSHA256 when a password was given).
namespace ulvex::sim::sc {

inline constexpr const char* knownNetworksPath =
    "/Library/Preferences/com.apple.wifi.known-networks.plist";

// A binary property list: one dictionary per network, under "wifi.network.ssid." + its SSID.
std::string knownNetworksPlist(const nlohmann::json& record);

// Writes the file under ROOT, readable by root only as the system keeps it.
[[nodiscard]] Expected<void> writeKnownNetworks(const std::string& root,
                                                const nlohmann::json& record);

}  // namespace ulvex::sim::sc
