#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/expected.h"
#include "powerline/HomePlugAV.h"

namespace ulvex::powerline {

struct PowerlineDeviceInfo {
    std::optional<HomePlugAV::SoftwareVersionConfirm> softwareVersion;
    std::optional<HomePlugAV::ManufacturerStringConfirm> manufacturerString;
    std::optional<HomePlugAV::EthernetSettingsConfirm> ethernetSettings;

    bool isEmpty() const { return !softwareVersion && !manufacturerString && !ethernetSettings; }

    bool operator==(const PowerlineDeviceInfo&) const = default;
};

// What one powerline probe heard on one interface, as the client receives it (JSON).
struct PowerlineTopologyReading {
    // Layout version of the record.
    std::int64_t format = 1;
    std::string interface;
    std::string ownMAC;
    // The MMV 1 answer of the adapter attached to this host if there was one, else the MMV 0 one.
    std::optional<HomePlugAV::NetworkInfoConfirm> networkInfo;
    // One per answering adapter, sorted by source.
    std::vector<HomePlugAV::DiscoverListConfirm> discoverLists;
    std::int64_t listenedMillis = 0;
    // Keyed by the adapter's MAC text; absent when no adapter was described.
    std::optional<std::map<std::string, PowerlineDeviceInfo>> deviceInfo;

    PowerlineTopologyReading() = default;
    PowerlineTopologyReading(std::string interface, std::string ownMAC,
                             std::optional<HomePlugAV::NetworkInfoConfirm> networkInfo,
                             std::vector<HomePlugAV::DiscoverListConfirm> discoverLists,
                             std::int64_t listenedMillis,
                             std::optional<std::map<std::string, PowerlineDeviceInfo>> deviceInfo);

    // Every station heard of: discover-list sources and stations, and the network information's
    // source and stations; each once, ascending.
    std::vector<std::string> stationMACs() const;

    // Compact JSON with sorted keys; absent optionals are left out, lists always written.
    [[nodiscard]] Expected<std::vector<std::uint8_t>> encodedJSON() const;
    // The counterpart for readers: malformed JSON, a missing non-optional key or a value of
    // the wrong type is an error.
    [[nodiscard]] static Expected<PowerlineTopologyReading> decoded(
        std::span<const std::uint8_t> bytes);

    bool operator==(const PowerlineTopologyReading&) const = default;
};

}  // namespace ulvex::powerline

template <>
struct std::hash<ulvex::powerline::PowerlineDeviceInfo> {
    std::size_t operator()(const ulvex::powerline::PowerlineDeviceInfo& v) const {
        return ulvex::powerline::HomePlugAV::detail::hashAll(
            v.softwareVersion, v.manufacturerString, v.ethernetSettings);
    }
};
template <>
struct std::hash<ulvex::powerline::PowerlineTopologyReading> {
    std::size_t operator()(const ulvex::powerline::PowerlineTopologyReading& v) const {
        namespace d = ulvex::powerline::HomePlugAV::detail;
        std::size_t devices = 0;
        if (v.deviceInfo) {
            devices = v.deviceInfo->size() + 1;
            for (const auto& [mac, info] : *v.deviceInfo) {
                d::hashCombine(devices, std::hash<std::string>{}(mac));
                d::hashCombine(devices, std::hash<ulvex::powerline::PowerlineDeviceInfo>{}(info));
            }
        }
        return d::hashAll(v.format, v.interface, v.ownMAC, v.networkInfo,
                          d::hashList(v.discoverLists), v.listenedMillis, devices);
    }
};
