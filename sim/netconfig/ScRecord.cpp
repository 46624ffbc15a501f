#include "netconfig/ScRecord.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <random>

#include "core/Registry.h"
#include "core/State.h"

namespace ulvex::sim::sc {
namespace {

constexpr const char* stockSetID = "5E3A1C7B-2D4F-4A8E-9B61-0C7D8E9FA123";

json device(const std::string& type, int mtuMin, int mtuMax, bool up, bool dhcp, bool refreshable,
            int mtu = 1500) {
    return json{{field::type, type},       {field::up, up},
                {field::mtu, mtu},         {field::mtuMin, mtuMin},
                {field::mtuMax, mtuMax},   {field::rangeReadable, true},
                {field::dhcp, dhcp},       {field::refreshable, refreshable},
                {field::refreshDelayMs, 0}};
}

// A MacBook with a Thunderbolt Ethernet adapter: Wi-Fi and Ethernet configured by their services,
// the Thunderbolt bridge idle, a USB network adapter (en5) that its driver brings up without any
// service, and two VPN tunnels.
json stockRecord() {
    json record{{field::preferences,
                 {{"CurrentSet", std::string("/Sets/") + stockSetID},
                  {"NetworkServices", json::object()},
                  {"Sets",
                   {{stockSetID,
                     {{"UserDefinedName", "Automatic"},
                      {"Network",
                       {{"Global", {{"IPv4", {{"ServiceOrder", json::array()}}}}},
                        {"Service", json::object()},
                        {"Interface", json::object()}}}}}}}}},
                {field::generation, 1},
                {field::applied, 1},
                {field::dynamicStore, json::object()},
                {field::interfaces,
                 {{"lo0", device("Loopback", 1280, 16384, true, false, false, 16384)},
                  {"en0", device("IEEE80211", 1280, 1500, true, true, true)},
                  {"en1", device("Ethernet", 1280, 9000, true, true, true)},
                  {"bridge0", device("Bridge", 1280, 1500, false, false, true)},
                  {"en5", device("Ethernet", 1280, 1500, false, false, false)},
                  {"utun0", device("Tunnel", 1280, 16384, true, false, false, 1380)},
                  {"utun1", device("Tunnel", 1280, 16384, true, false, false, 2000)}}},
                {field::refreshes, json::array()},
                {field::failures, json::object()},
                {field::wifi, {{"en0", {{"power", true}, {"preferredNetworks", json::array()}}}}}};
    addService(record, "8F1D2C3B-4A59-4E6F-8071-92A3B4C5D6E1", "Wi-Fi", "en0", "AirPort",
               "Ethernet");
    addService(record, "3B7C9D1E-5F20-4A61-B2C3-D4E5F6071829", "Ethernet", "en1", "Ethernet",
               "Ethernet");
    addService(record, "A4B5C6D7-E8F9-4A0B-9C1D-2E3F40516273", "Thunderbolt Bridge", "bridge0",
               "Bridge", "Bridge");
    return record;
}

int initSystemConfiguration(const std::string& root) {
    auto written = updateState(root, facility, [](json& record) {
        if (!record.is_object()) record = stockRecord();
    });
    if (!written) std::cerr << "ulvex-sim init: " << written.error().message << "\n";
    return written ? 0 : 1;
}

const InitStepRegistration step(14, "sc", initSystemConfiguration);

std::string currentSetPath(const json& record) {
    const auto& preferences = record.value(field::preferences, json::object());
    auto current = preferences.find("CurrentSet");
    return current != preferences.end() && current->is_string() ? current->get<std::string>() : "";
}

const json* currentNetworkIfAny(const json& record) {
    std::string path = currentSetPath(record);
    if (path.rfind("/Sets/", 0) != 0) return nullptr;
    json::json_pointer pointer = preferencesPointer(path + "/Network");
    return record.contains(pointer) ? &record.at(pointer) : nullptr;
}

}  // namespace

json::json_pointer preferencesPointer(const std::string& path) {
    // Appended piece by piece: GCC 12 takes "/" + std::string&& for an overlapping copy at -O3.
    std::string pointer = "/";
    pointer += field::preferences;
    pointer += path;
    return json::json_pointer(pointer);
}

std::vector<std::string> orderedServiceIDs(const json& record) {
    std::vector<std::string> ids;
    const json* network = currentNetworkIfAny(record);
    if (network == nullptr || !network->is_object()) return ids;
    json links = network->value("Service", json::object());
    if (!links.is_object()) return ids;
    json::json_pointer orderPointer("/Global/IPv4/ServiceOrder");
    if (network->contains(orderPointer) && network->at(orderPointer).is_array()) {
        for (const auto& id : network->at(orderPointer)) {
            if (id.is_string() && links.contains(id.get<std::string>()) &&
                std::find(ids.begin(), ids.end(), id.get<std::string>()) == ids.end())
                ids.push_back(id.get<std::string>());
        }
    }
    for (const auto& [id, link] : links.items()) {
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    return ids;
}

std::optional<std::string> serviceNamed(const json& record, const std::string& name) {
    for (const auto& id : orderedServiceIDs(record)) {
        json::json_pointer pointer =
            preferencesPointer("/NetworkServices/" + id + "/UserDefinedName");
        if (record.contains(pointer) && record.at(pointer) == name) return id;
    }
    return std::nullopt;
}

json& serviceEntity(json& record, const std::string& id) {
    json& service = record[field::preferences]["NetworkServices"][id];
    if (!service.is_object()) service = json::object();
    return service;
}

json& currentNetwork(json& record) {
    std::string path = currentSetPath(record);
    if (path.rfind("/Sets/", 0) != 0) {
        path = std::string("/Sets/") + stockSetID;
        record[field::preferences]["CurrentSet"] = path;
    }
    json& network = record[preferencesPointer(path) / "Network"];
    if (!network.is_object()) network = json::object();
    return network;
}

void preferencesChanged(json& record) {
    std::int64_t generation =
        record.contains(field::generation) && record[field::generation].is_number_integer()
            ? record[field::generation].get<std::int64_t>()
            : 0;
    record[field::generation] = generation + 1;
    record[field::applied] = generation + 1;
}

bool ownsNoDevice(const std::string& type) {
    return type == "PPP" || type == "PPTP" || type == "L2TP" || type == "IPSec" || type == "VPN";
}

void addService(json& record, const std::string& id, const std::string& name,
                const std::optional<std::string>& device, const std::string& hardware,
                const std::string& type) {
    json interface {
        {"Type", type}, { "UserDefinedName", name }
    };
    if (device) {
        interface["DeviceName"] = *device;
        interface["Hardware"] = hardware;
    }
    serviceEntity(record, id) = json{{"UserDefinedName", name},
                                     {"Interface", interface},
                                     {"IPv4", {{"ConfigMethod", "DHCP"}}},
                                     {"IPv6", {{"ConfigMethod", "Automatic"}}}};
    json& network = currentNetwork(record);
    network["Service"][id] = json{{"__LINK__", "/NetworkServices/" + id}};
    json& order = network["Global"]["IPv4"]["ServiceOrder"];
    if (!order.is_array()) order = json::array();
    order.push_back(id);
    record[field::dynamicStore]["Setup:/Network/Service/" + id] = json{{"UserDefinedName", name}};
    record[field::dynamicStore]["Setup:/Network/Service/" + id + "/Interface"] = interface;
}

void removeService(json& record, const std::string& id) {
    record[field::preferences]["NetworkServices"].erase(id);
    json& network = currentNetwork(record);
    if (network["Service"].is_object()) network["Service"].erase(id);
    json& order = network["Global"]["IPv4"]["ServiceOrder"];
    if (order.is_array()) {
        json kept = json::array();
        for (const auto& entry : order)
            if (entry != id) kept.push_back(entry);
        order = kept;
    }
    if (record[field::dynamicStore].is_object()) {
        record[field::dynamicStore].erase("Setup:/Network/Service/" + id);
        record[field::dynamicStore].erase("Setup:/Network/Service/" + id + "/Interface");
    }
}

std::string newServiceID() {
    std::random_device random;
    std::uniform_int_distribution<unsigned> digit(0, 15);
    std::string id;
    for (int group : {8, 4, 4, 4, 12}) {
        if (!id.empty()) id += '-';
        for (int i = 0; i < group; ++i)
            id += "0123456789ABCDEF"[digit(random)];
    }
    return id;
}

}  // namespace ulvex::sim::sc
