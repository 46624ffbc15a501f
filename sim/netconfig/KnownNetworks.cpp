#include "netconfig/KnownNetworks.h"

#include <filesystem>
#include <iostream>
#include <set>

#include "core/Registry.h"
#include "core/State.h"
#include "netconfig/BinaryPlist.h"
#include "netconfig/ScRecord.h"

namespace ulvex::sim::sc {
namespace {

// What a stock Mac has joined before: a home network and an open café network whose name is
// not ASCII.
json stockNetworks() {
    return json::array({
        {{"ssid", "Harbour View 5G"}, {"security", "WPA2 Personal"}, {"addedAt", 1704103200}},
        {{"ssid", "Café Lumière"}, {"security", "OPEN"}, {"addedAt", 1711965600}},
    });
}

plist::Value networkEntry(const json& network) {
    const auto ssid = network.value("ssid", std::string());
    const double addedAt = network.value("addedAt", 0.0);
    return plist::dictionary({
        {"AddedAt", plist::date(addedAt)},
        {"AutoJoinDisabled", plist::boolean(false)},
        {"Hidden", plist::boolean(false)},
        {"SSID", plist::data(ssid)},
        {"SupportedSecurityTypes", plist::string(network.value("security", std::string()))},
        {"UpdatedAt", plist::date(addedAt)},
    });
}

// A stock Mac's known networks: the preferred list of en0 is filled on the first init, and the
// file laid out from it.
int initKnownNetworks(const std::string& root) {
    auto state = LockedState::take(root, facility);
    if (!state || !state->value().is_object()) {
        std::cerr << "ulvex-sim init: no SystemConfiguration record for the known networks\n";
        return 1;
    }
    namespace stdfs = std::filesystem;
    std::error_code ec;
    if (stdfs::exists(root + knownNetworksPath, ec)) return 0;
    json& record = state->value();
    json::json_pointer list("/wifi/en0/preferredNetworks");
    if (record.contains(list) && record.at(list).is_array() && record.at(list).empty()) {
        record[list] = stockNetworks();
        if (auto committed = state->commit(); !committed) {
            std::cerr << "ulvex-sim init: " << committed.error().message << "\n";
            return 1;
        }
    }
    stdfs::create_directories(root + "/Library/Preferences", ec);
    if (auto written = writeKnownNetworks(root, record); !written) {
        std::cerr << "ulvex-sim init: " << written.error().message << "\n";
        return 1;
    }
    return 0;
}

const InitStepRegistration step(15, "known-networks", initKnownNetworks);

}  // namespace

std::string knownNetworksPlist(const json& record) {
    std::vector<std::pair<std::string, plist::Value>> entries;
    std::set<std::string> seen;
    const json wifi = record.value(field::wifi, json::object());
    for (const auto& [device, state] : wifi.items()) {
        if (!state.is_object() || !state.contains("preferredNetworks") ||
            !state["preferredNetworks"].is_array())
            continue;
        for (const auto& network : state["preferredNetworks"]) {
            if (!network.is_object()) continue;
            auto ssid = network.value("ssid", std::string());
            if (!seen.insert(ssid).second) continue;
            entries.emplace_back("wifi.network.ssid." + ssid, networkEntry(network));
        }
    }
    return plist::encodeBinary(plist::dictionary(std::move(entries)));
}

Expected<void> writeKnownNetworks(const std::string& root, const json& record) {
    const std::string path = root + knownNetworksPath;
    if (auto done = writeFileAtomically(path, knownNetworksPlist(record)); !done) return done;
    std::error_code ec;
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
    if (ec) return fail("cannot restrict " + std::string(knownNetworksPath) + ": " + ec.message());
    return {};
}

}  // namespace ulvex::sim::sc
