#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "powerline/HomePlugAV.h"

// The confirmations a HomePlug AV adapter sends, byte for byte as the adapters lay them out:
// the standard discover list and the chip vendor's network information (both message versions),
// software version, manufacturer string and Ethernet port settings.
namespace ulvex::sim::plc {

using powerline::HomePlugAV::Bytes;
using powerline::HomePlugAV::MAC;
using OUI = std::array<std::uint8_t, 3>;

// One network the adapter belongs to, with the remote stations it reports in it.
struct Network {
    powerline::HomePlugAV::NetworkInfo info;
    std::vector<powerline::HomePlugAV::StationInfo> stations;
};

struct PortSettings {
    std::uint8_t speedCode = 2;
    std::uint8_t duplexCode = 1;
    std::uint8_t linkStatus = 0;  // the byte the helper reads as `mdi`
    std::uint8_t flowControl = 0;
};

// What every confirmation starts with. A non-zero `mmv` adds the fragment management field.
struct Envelope {
    MAC destination{};
    MAC source{};
    std::uint8_t mmv = 0;
    std::uint16_t etherType = powerline::HomePlugAV::etherType;
    OUI oui = powerline::HomePlugAV::qualcommOUI;
    std::uint8_t status = 0;  // of the vendor confirmations that carry one
};

// Field lengths of the vendor confirmations' text fields.
inline constexpr std::size_t versionFieldLength = 128;
inline constexpr std::size_t manufacturerFieldLength = 64;

Bytes discoverListConfirm(const Envelope& envelope,
                          const std::vector<powerline::HomePlugAV::DiscoveredStation>& stations,
                          const std::vector<Network>& networks);
// The older layout when envelope.mmv is 0 (one-byte rates, capped at 255), else the newer one.
Bytes networkInfoConfirm(const Envelope& envelope, const std::vector<Network>& networks);
Bytes softwareVersionConfirm(const Envelope& envelope, std::uint8_t deviceID,
                             const std::string& version);
Bytes manufacturerStringConfirm(const Envelope& envelope, const std::string& text);
Bytes ethernetSettingsConfirm(const Envelope& envelope, const PortSettings& settings);

}  // namespace ulvex::sim::plc
