#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/sim_records.h"

// The simulated Mac's SystemConfiguration ("sc" record), shared with the helper's platform
// layer, which reads and changes the same file under the same lock:
//
//   preferences   the network preferences as the framework stores them: "CurrentSet"
//                 ("/Sets/ID"), "Sets" (each with Network/Service links, Network/Global/IPv4/
//                 ServiceOrder and Network/Interface/BSD entries) and "NetworkServices" (each
//                 with UserDefinedName, Interface {DeviceName, Hardware, Type, UserDefinedName},
//                 IPv4, IPv6, Ethernet {MTU}, "__INACTIVE__" when disabled)
//   generation    bumped by every commit; a preferences session that read an older one is stale
//   applied       the generation last handed to the running configuration
//   dynamicStore  the configuration daemon's keys ("Setup:/Network/Service/ID/Interface", …)
//   interfaces    the devices: type, up, mtu with the range the device reports (mtuMin, mtuMax,
//                 rangeReadable), dhcp (listed by ipconfig), refreshable, refreshDelayMs
//   refreshes     every configuration refresh the daemon agreed to, oldest first
//   failures      {"commit": SCError, "apply": SCError} the next commits or applies fail with
//   wifi          per Wi-Fi device: power, preferredNetworks
namespace ulvex::sim::sc {

using nlohmann::json;

// The record's file and member names, shared with the platform's stand-in.
namespace field = platform::sim_records::sc;
inline constexpr const char* facility = field::facility;

// PATH (in the framework's form, "/Sets/ID/...") inside the record's preferences.
json::json_pointer preferencesPointer(const std::string& path);

// The current set's services, most preferred first (the order, then any it does not name).
std::vector<std::string> orderedServiceIDs(const json& record);
// The current set's service with this name.
std::optional<std::string> serviceNamed(const json& record, const std::string& name);
// preferences.NetworkServices[id] (made when missing).
json& serviceEntity(json& record, const std::string& id);
// The current set's Network dictionary (made when missing).
json& currentNetwork(json& record);
// A stored change of the preferences, which networksetup applies at once.
void preferencesChanged(json& record);

// Interface types of services that own no device: PPP, PPTP, L2TP, IPSec, VPN.
bool ownsNoDevice(const std::string& type);

// A service in the current set, last in the order, with its dynamic-store entries: for a
// device, or (no device) one that dials or tunnels, whose interface entry has only its type.
void addService(json& record, const std::string& id, const std::string& name,
                const std::optional<std::string>& device, const std::string& hardware,
                const std::string& type);
void removeService(json& record, const std::string& id);

// A fresh service identifier in the framework's form.
std::string newServiceID();

}  // namespace ulvex::sim::sc
