#pragma once

#include <string>
#include <string_view>

// The records of the simulated Mac that the platform's stand-ins read and change as well: where
// they lie under the system root and the names of their members. Both sides spell them from here,
// so a rename reaches both or neither. Names only: how a record is read stays with each side.
namespace ulvex::platform::sim_records {

// One JSON record per facility, replaced whole, each change under an exclusive flock on its lock.
inline constexpr std::string_view directory = "/private/var/sim";
inline constexpr std::string_view recordExtension = ".json";

inline std::string recordPath(std::string_view facility) {
    return std::string(directory) + "/" + std::string(facility) + std::string(recordExtension);
}
inline std::string lockPath(std::string_view facility) {
    return std::string(directory) + "/" + std::string(facility) + ".lock";
}

// When the simulated Mac last started: seconds since 1970 as decimal digits and a line feed.
inline std::string bootTimeFile() {
    return std::string(directory) + "/boottime";
}

// SystemConfiguration as the simulated Mac keeps it.
namespace sc {

inline constexpr const char* facility = "sc";

// Members of the record.
inline constexpr const char* preferences = "preferences";  // the network preferences
inline constexpr const char* generation = "generation";    // bumped by every commit
inline constexpr const char* applied = "applied";          // generation last applied
inline constexpr const char* dynamicStore = "dynamicStore";
inline constexpr const char* interfaces = "interfaces";  // the devices, by BSD name
inline constexpr const char* refreshes = "refreshes";    // configuration refreshes, oldest first
inline constexpr const char* failures = "failures";      // injected: operation -> SCError
inline constexpr const char* wifi = "wifi";              // per Wi-Fi device

// Members of a device in `interfaces`.
inline constexpr const char* type = "type";
inline constexpr const char* up = "up";
inline constexpr const char* mtu = "mtu";
inline constexpr const char* mtuMin = "mtuMin";
inline constexpr const char* mtuMax = "mtuMax";
inline constexpr const char* rangeReadable = "rangeReadable";
inline constexpr const char* dhcp = "dhcp";
inline constexpr const char* refreshable = "refreshable";
inline constexpr const char* refreshDelayMs = "refreshDelayMs";

// Operations that `failures` can make fail.
inline constexpr const char* commitOperation = "commit";
inline constexpr const char* applyOperation = "apply";

}  // namespace sc

}  // namespace ulvex::platform::sim_records
