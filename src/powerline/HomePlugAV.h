#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// HomePlug AV management messages: the standard discover list and four vendor-specific
// messages of the adapters' chip vendor. Pure: frames in, records out.
namespace ulvex::powerline::HomePlugAV {

using Bytes = std::vector<std::uint8_t>;
using MAC = std::array<std::uint8_t, 6>;
using Frame = std::span<const std::uint8_t>;

inline constexpr std::uint16_t etherType = 0x88E1;
inline constexpr MAC localManagementMAC = {0x00, 0xB0, 0x52, 0x00, 0x00, 0x01};
inline constexpr MAC broadcastMAC = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
inline constexpr std::array<std::uint8_t, 3> qualcommOUI = {0x00, 0xB0, 0x52};
// Without the frame check sequence.
inline constexpr std::size_t minimumFrameLength = 60;

namespace MMType {
inline constexpr std::uint16_t ccDiscoverListRequest = 0x0014;
inline constexpr std::uint16_t ccDiscoverListConfirm = 0x0015;
inline constexpr std::uint16_t vsSoftwareVersionRequest = 0xA000;
inline constexpr std::uint16_t vsSoftwareVersionConfirm = 0xA001;
inline constexpr std::uint16_t vsNetworkInfoRequest = 0xA038;
inline constexpr std::uint16_t vsNetworkInfoConfirm = 0xA039;
inline constexpr std::uint16_t vsManufacturerStringRequest = 0xA054;
inline constexpr std::uint16_t vsManufacturerStringConfirm = 0xA055;
inline constexpr std::uint16_t vsEthernetSettingsRequest = 0xA06C;
inline constexpr std::uint16_t vsEthernetSettingsConfirm = 0xA06D;
}  // namespace MMType

// MAC addresses are held as macString text ("00:b0:52:00:00:01").

struct DiscoveredStation {
    std::string mac;
    std::int64_t tei = 0;
    bool sameNetwork = false;
    std::int64_t shortNetworkID = 0;

    bool operator==(const DiscoveredStation&) const = default;
};

struct DiscoverListConfirm {
    std::string source;
    std::vector<DiscoveredStation> stations;

    bool operator==(const DiscoverListConfirm&) const = default;
};

struct NetworkInfo {
    // 7 bytes as 14 lower-case hex digits.
    std::string networkID;
    std::int64_t shortNetworkID = 0;
    std::int64_t tei = 0;
    // As the adapter reports it; the codes carry no names here.
    std::int64_t role = 0;
    std::string ccoMAC;
    std::int64_t ccoTEI = 0;

    bool operator==(const NetworkInfo&) const = default;
};

struct StationInfo {
    std::string mac;
    std::int64_t tei = 0;
    std::string bridgedMAC;
    std::int64_t txMbps = 0;
    std::int64_t rxMbps = 0;

    bool operator==(const StationInfo&) const = default;
};

struct NetworkInfoConfirm {
    std::string source;
    std::int64_t mmv = 0;
    std::vector<NetworkInfo> networks;
    // The stations of all networks together, in frame order.
    std::vector<StationInfo> stations;

    bool operator==(const NetworkInfoConfirm&) const = default;
};

struct SoftwareVersionConfirm {
    std::string source;
    std::int64_t deviceID = 0;
    std::string version;

    // From a version of the form "MAC-<chip>-<firmware>-…".
    std::optional<std::string> chip() const;
    std::optional<std::string> firmware() const;

    bool operator==(const SoftwareVersionConfirm&) const = default;
};

struct ManufacturerStringConfirm {
    std::string source;
    std::string text;

    bool operator==(const ManufacturerStringConfirm&) const = default;
};

struct EthernetSettingsConfirm {
    std::string source;
    std::int64_t speedCode = 0;
    std::int64_t duplexCode = 0;
    std::int64_t mdi = 0;
    std::int64_t flowControl = 0;

    std::optional<std::int64_t> speedMbps() const;
    std::optional<bool> fullDuplex() const;

    bool operator==(const EthernetSettingsConfirm&) const = default;
};

// One case per confirmation, in this order.
using Message = std::variant<DiscoverListConfirm, NetworkInfoConfirm, SoftwareVersionConfirm,
                             ManufacturerStringConfirm, EthernetSettingsConfirm>;

// Request builders: complete Ethernet frames, zero-padded to minimumFrameLength.
Bytes discoverListRequest(const MAC& source);
// mmv 0 or 1 (its low byte is sent).
Bytes networkInfoRequest(const MAC& source, const MAC& destination, int mmv);
Bytes softwareVersionRequest(const MAC& source, const MAC& destination);
Bytes manufacturerStringRequest(const MAC& source, const MAC& destination);
Bytes ethernetSettingsRequest(const MAC& source, const MAC& destination);

// A received frame (from the destination address on, without the frame check sequence).
// Absent when it is not one of the five confirmations, is malformed or truncated anywhere a
// field is read, or reports a non-zero vendor status.
std::optional<Message> parse(Frame frame);

// Sub-parsers: `from` is the offset where the MME payload begins.
std::optional<DiscoverListConfirm> parseDiscoverList(Frame frame, std::size_t from,
                                                     const std::string& source);
std::optional<NetworkInfoConfirm> parseNetworkInfo(Frame frame, std::size_t from, std::uint8_t mmv,
                                                   const std::string& source);
std::optional<SoftwareVersionConfirm> parseSoftwareVersion(Frame frame, std::size_t from,
                                                           const std::string& source);
std::optional<ManufacturerStringConfirm> parseManufacturerString(Frame frame, std::size_t from,
                                                                 const std::string& source);
std::optional<EthernetSettingsConfirm> parseEthernetSettings(Frame frame, std::size_t from,
                                                             const std::string& source);

// The offset just behind the vendor OUI and a zero status byte; absent otherwise.
std::optional<std::size_t> skipQualcommPreamble(Frame frame, std::size_t from);

// A fixed-length text field at the cursor: the printable ASCII before the first NUL, trimmed
// of spaces. Advances the cursor past the whole field.
std::optional<std::string> readText(Frame frame, std::size_t& cursor, std::int64_t length);

// Each byte as two lower-case hex digits, joined with ":".
std::string macString(std::span<const std::uint8_t> bytes);
// Six two-digit hex pieces separated by ":" or "-".
std::optional<MAC> macBytes(std::string_view text);

}  // namespace ulvex::powerline::HomePlugAV

namespace ulvex::powerline::HomePlugAV::detail {
inline void hashCombine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}
template <typename... T>
std::size_t hashAll(const T&... values) {
    std::size_t seed = 0;
    (hashCombine(seed, std::hash<T>{}(values)), ...);
    return seed;
}
template <typename T>
std::size_t hashList(const std::vector<T>& values) {
    std::size_t seed = values.size();
    for (const T& value : values)
        hashCombine(seed, std::hash<T>{}(value));
    return seed;
}
}  // namespace ulvex::powerline::HomePlugAV::detail

template <>
struct std::hash<ulvex::powerline::HomePlugAV::DiscoveredStation> {
    std::size_t operator()(const ulvex::powerline::HomePlugAV::DiscoveredStation& v) const {
        return ulvex::powerline::HomePlugAV::detail::hashAll(v.mac, v.tei, v.sameNetwork,
                                                             v.shortNetworkID);
    }
};
template <>
struct std::hash<ulvex::powerline::HomePlugAV::DiscoverListConfirm> {
    std::size_t operator()(const ulvex::powerline::HomePlugAV::DiscoverListConfirm& v) const {
        namespace d = ulvex::powerline::HomePlugAV::detail;
        return d::hashAll(v.source, d::hashList(v.stations));
    }
};
template <>
struct std::hash<ulvex::powerline::HomePlugAV::NetworkInfo> {
    std::size_t operator()(const ulvex::powerline::HomePlugAV::NetworkInfo& v) const {
        return ulvex::powerline::HomePlugAV::detail::hashAll(v.networkID, v.shortNetworkID, v.tei,
                                                             v.role, v.ccoMAC, v.ccoTEI);
    }
};
template <>
struct std::hash<ulvex::powerline::HomePlugAV::StationInfo> {
    std::size_t operator()(const ulvex::powerline::HomePlugAV::StationInfo& v) const {
        return ulvex::powerline::HomePlugAV::detail::hashAll(v.mac, v.tei, v.bridgedMAC, v.txMbps,
                                                             v.rxMbps);
    }
};
template <>
struct std::hash<ulvex::powerline::HomePlugAV::NetworkInfoConfirm> {
    std::size_t operator()(const ulvex::powerline::HomePlugAV::NetworkInfoConfirm& v) const {
        namespace d = ulvex::powerline::HomePlugAV::detail;
        return d::hashAll(v.source, v.mmv, d::hashList(v.networks), d::hashList(v.stations));
    }
};
template <>
struct std::hash<ulvex::powerline::HomePlugAV::SoftwareVersionConfirm> {
    std::size_t operator()(const ulvex::powerline::HomePlugAV::SoftwareVersionConfirm& v) const {
        return ulvex::powerline::HomePlugAV::detail::hashAll(v.source, v.deviceID, v.version);
    }
};
template <>
struct std::hash<ulvex::powerline::HomePlugAV::ManufacturerStringConfirm> {
    std::size_t operator()(const ulvex::powerline::HomePlugAV::ManufacturerStringConfirm& v) const {
        return ulvex::powerline::HomePlugAV::detail::hashAll(v.source, v.text);
    }
};
template <>
struct std::hash<ulvex::powerline::HomePlugAV::EthernetSettingsConfirm> {
    std::size_t operator()(const ulvex::powerline::HomePlugAV::EthernetSettingsConfirm& v) const {
        return ulvex::powerline::HomePlugAV::detail::hashAll(v.source, v.speedCode, v.duplexCode,
                                                             v.mdi, v.flowControl);
    }
};
