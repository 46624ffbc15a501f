#include "powerline/Confirmations.h"

#include <algorithm>

#include "platform/text.h"

namespace ulvex::sim::plc {
namespace {

namespace H = powerline::HomePlugAV;

class Writer {
  public:
    void byte(std::int64_t value) { bytes_.push_back(static_cast<std::uint8_t>(value)); }
    void le16(std::int64_t value) {
        byte(value & 0xFF);
        byte((value >> 8) & 0xFF);
    }
    void zeros(std::size_t count) { bytes_.insert(bytes_.end(), count, 0x00); }
    void raw(std::span<const std::uint8_t> bytes) {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    }
    void mac(const std::string& text) {
        // The configuration was checked when it was read; an unreadable text gives zeros.
        raw(H::macBytes(text).value_or(MAC{}));
    }
    // Hex digits, two a byte; anything unreadable gives a zero byte.
    void hex(const std::string& text, std::size_t length) {
        for (std::size_t i = 0; i < length; ++i) {
            const auto pair = 2 * i + 1 < text.size()
                                  ? platform::text::fromHex(text.substr(2 * i, 2))
                                  : std::nullopt;
            byte(pair ? (*pair)[0] : 0);
        }
    }
    // A fixed-length text field, NUL-padded (and cut to leave room for one NUL).
    void text(const std::string& value, std::size_t length) {
        std::size_t kept = std::min(value.size(), length - 1);
        bytes_.insert(bytes_.end(), value.begin(),
                      value.begin() + static_cast<std::ptrdiff_t>(kept));
        zeros(length - kept);
    }

    Bytes finish() {
        if (bytes_.size() < H::minimumFrameLength) bytes_.resize(H::minimumFrameLength, 0x00);
        return std::move(bytes_);
    }

  private:
    Bytes bytes_;
};

Writer header(const Envelope& envelope, std::uint16_t mmtype) {
    Writer w;
    w.raw(envelope.destination);
    w.raw(envelope.source);
    w.byte(envelope.etherType >> 8);
    w.byte(envelope.etherType & 0xFF);
    w.byte(envelope.mmv);
    w.le16(mmtype);
    if (envelope.mmv != 0) w.zeros(2);
    return w;
}

Writer vendorHeader(const Envelope& envelope, std::uint16_t mmtype) {
    Writer w = header(envelope, mmtype);
    w.raw(envelope.oui);
    w.byte(envelope.status);
    return w;
}

}  // namespace

Bytes discoverListConfirm(const Envelope& envelope,
                          const std::vector<powerline::HomePlugAV::DiscoveredStation>& stations,
                          const std::vector<Network>& networks) {
    Writer w = header(envelope, H::MMType::ccDiscoverListConfirm);
    w.byte(static_cast<std::int64_t>(stations.size()));
    for (const auto& station : stations) {
        w.mac(station.mac);
        w.byte(station.tei);
        w.byte(station.sameNetwork ? 1 : 0);
        w.byte(station.shortNetworkID & 0x0F);
        // Station capabilities, signal level, average bit loading.
        w.byte(0x00);
        w.byte(0x01);
        w.byte(0x40);
    }
    w.byte(static_cast<std::int64_t>(networks.size()));
    for (const auto& network : networks) {
        w.hex(network.info.networkID, 7);
        w.byte(network.info.shortNetworkID & 0x0F);
        // Hybrid mode, beacon slots, coordinator status, beacon offset.
        w.byte(0x00);
        w.byte(0x01);
        w.byte(0x00);
        w.le16(0x0000);
    }
    return w.finish();
}

Bytes networkInfoConfirm(const Envelope& envelope, const std::vector<Network>& networks) {
    const bool newer = envelope.mmv != 0;
    Writer w = header(envelope, H::MMType::vsNetworkInfoConfirm);
    w.raw(envelope.oui);
    if (newer) w.zeros(5);
    w.byte(static_cast<std::int64_t>(networks.size()));
    for (const auto& network : networks) {
        const auto& info = network.info;
        w.hex(info.networkID, 7);
        if (newer) w.zeros(2);
        w.byte(info.shortNetworkID & 0x0F);
        w.byte(info.tei);
        if (newer) w.zeros(4);
        w.byte(info.role & 0x03);
        w.mac(info.ccoMAC);
        w.byte(info.ccoTEI);
        if (newer) w.zeros(3);
        w.byte(static_cast<std::int64_t>(network.stations.size()));
        if (newer) w.zeros(5);
        for (const auto& station : network.stations) {
            w.mac(station.mac);
            w.byte(station.tei);
            if (newer) w.zeros(3);
            w.mac(station.bridgedMAC);
            if (newer) {
                w.le16(station.txMbps);
                w.zeros(2);
                w.le16(station.rxMbps);
                w.zeros(2);
            } else {
                w.byte(std::min<std::int64_t>(station.txMbps, 255));
                w.byte(std::min<std::int64_t>(station.rxMbps, 255));
            }
        }
    }
    return w.finish();
}

Bytes softwareVersionConfirm(const Envelope& envelope, std::uint8_t deviceID,
                             const std::string& version) {
    Writer w = vendorHeader(envelope, H::MMType::vsSoftwareVersionConfirm);
    w.byte(deviceID);
    w.byte(std::min(version.size() + 1, versionFieldLength));
    w.text(version, versionFieldLength);
    return w.finish();
}

Bytes manufacturerStringConfirm(const Envelope& envelope, const std::string& text) {
    Writer w = vendorHeader(envelope, H::MMType::vsManufacturerStringConfirm);
    w.byte(std::min(text.size() + 1, manufacturerFieldLength));
    w.text(text, manufacturerFieldLength);
    return w.finish();
}

Bytes ethernetSettingsConfirm(const Envelope& envelope, const PortSettings& settings) {
    Writer w = vendorHeader(envelope, H::MMType::vsEthernetSettingsConfirm);
    w.byte(settings.speedCode);
    w.byte(settings.duplexCode);
    w.byte(settings.linkStatus);
    w.byte(settings.flowControl);
    return w.finish();
}

}  // namespace ulvex::sim::plc
