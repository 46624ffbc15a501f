#include "powerline/HomePlugAV.h"

#include <algorithm>

#include "platform/text.h"

namespace ulvex::powerline::HomePlugAV {

namespace {

// Reads only bytes inside the frame: any field that reaches past its end rejects the message.
class Reader {
  public:
    explicit Reader(Frame frame) : frame_(frame) {}

    bool has(std::size_t offset, std::size_t length) const {
        return offset <= frame_.size() && length <= frame_.size() - offset;
    }
    std::optional<std::uint8_t> byte(std::size_t offset) const {
        if (!has(offset, 1)) return std::nullopt;
        return frame_[offset];
    }
    std::optional<std::int64_t> le16(std::size_t offset) const {
        if (!has(offset, 2)) return std::nullopt;
        return static_cast<std::int64_t>(frame_[offset]) +
               256 * static_cast<std::int64_t>(frame_[offset + 1]);
    }
    // A rate: one byte in the older layout, 16 bits little-endian in the newer one.
    std::optional<std::int64_t> rate(std::size_t offset, bool wide) const {
        if (wide) return le16(offset);
        if (const auto b = byte(offset)) return *b;
        return std::nullopt;
    }
    std::optional<std::string> mac(std::size_t offset) const {
        if (!has(offset, 6)) return std::nullopt;
        return macString(frame_.subspan(offset, 6));
    }
    std::optional<std::string> hex(std::size_t offset, std::size_t length) const {
        if (!has(offset, length)) return std::nullopt;
        return platform::text::hex(frame_.subspan(offset, length));
    }

  private:
    Frame frame_;
};

Bytes header(const MAC& destination, const MAC& source, std::uint8_t mmv, std::uint16_t mmtype,
             bool fragmentManagement) {
    Bytes frame;
    frame.reserve(minimumFrameLength);
    frame.insert(frame.end(), destination.begin(), destination.end());
    frame.insert(frame.end(), source.begin(), source.end());
    frame.push_back(static_cast<std::uint8_t>(etherType >> 8));
    frame.push_back(static_cast<std::uint8_t>(etherType & 0xFF));
    frame.push_back(mmv);
    frame.push_back(static_cast<std::uint8_t>(mmtype & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(mmtype >> 8));
    // Fragment management: one unfragmented message.
    if (fragmentManagement) frame.insert(frame.end(), {0x00, 0x00});
    return frame;
}

void appendOUI(Bytes& frame) {
    frame.insert(frame.end(), qualcommOUI.begin(), qualcommOUI.end());
}

Bytes padded(Bytes frame) {
    if (frame.size() < minimumFrameLength) frame.resize(minimumFrameLength, 0x00);
    return frame;
}

Bytes vendorRequest(const MAC& source, const MAC& destination, std::uint16_t mmtype) {
    Bytes frame = header(destination, source, 0x00, mmtype, false);
    appendOUI(frame);
    return padded(std::move(frame));
}

// Entry layouts of the network information, by management message version.
struct NetworkLayout {
    std::size_t snid, tei, role, ccoMAC, ccoTEI, stationCount, firstStation;
};
struct StationLayout {
    std::size_t tei, bridgedMAC, tx, rx, length;
    bool wideRates;
};
constexpr NetworkLayout networkLayoutV0{7, 8, 9, 10, 16, 17, 18};
constexpr NetworkLayout networkLayoutV1{9, 10, 15, 16, 22, 26, 32};
constexpr StationLayout stationLayoutV0{6, 7, 13, 14, 15, false};
constexpr StationLayout stationLayoutV1{6, 10, 16, 20, 24, true};

}  // namespace

std::optional<std::string> SoftwareVersionConfirm::chip() const {
    const auto pieces = platform::text::fields(version, '-');
    if (pieces.size() >= 2 && pieces[0] == "MAC") return std::string(pieces[1]);
    return std::nullopt;
}

std::optional<std::string> SoftwareVersionConfirm::firmware() const {
    const auto pieces = platform::text::fields(version, '-');
    if (pieces.size() >= 3 && pieces[0] == "MAC") return std::string(pieces[2]);
    return std::nullopt;
}

std::optional<std::int64_t> EthernetSettingsConfirm::speedMbps() const {
    switch (speedCode) {
        case 0:
            return 10;
        case 1:
            return 100;
        case 2:
            return 1000;
        default:
            return std::nullopt;
    }
}

std::optional<bool> EthernetSettingsConfirm::fullDuplex() const {
    switch (duplexCode) {
        case 0:
            return false;
        case 1:
            return true;
        default:
            return std::nullopt;
    }
}

Bytes discoverListRequest(const MAC& source) {
    return padded(header(broadcastMAC, source, 0x01, MMType::ccDiscoverListRequest, true));
}

Bytes networkInfoRequest(const MAC& source, const MAC& destination, int mmv) {
    Bytes frame = header(destination, source, static_cast<std::uint8_t>(mmv & 0xFF),
                         MMType::vsNetworkInfoRequest, mmv != 0);
    appendOUI(frame);
    return padded(std::move(frame));
}

Bytes softwareVersionRequest(const MAC& source, const MAC& destination) {
    return vendorRequest(source, destination, MMType::vsSoftwareVersionRequest);
}

Bytes manufacturerStringRequest(const MAC& source, const MAC& destination) {
    return vendorRequest(source, destination, MMType::vsManufacturerStringRequest);
}

Bytes ethernetSettingsRequest(const MAC& source, const MAC& destination) {
    Bytes frame = header(destination, source, 0x00, MMType::vsEthernetSettingsRequest, false);
    appendOUI(frame);
    frame.push_back(0x00);
    return padded(std::move(frame));
}

std::optional<Message> parse(Frame frame) {
    if (frame.size() < 17 || frame[12] != 0x88 || frame[13] != 0xE1) return std::nullopt;
    const std::string source = macString(frame.subspan(6, 6));
    const std::uint8_t mmv = frame[14];
    const std::uint16_t mmtype = static_cast<std::uint16_t>(frame[15] | (frame[16] << 8));
    if (mmv != 0 && frame.size() < 19) return std::nullopt;
    const std::size_t payload = mmv != 0 ? 19 : 17;

    auto wrap = [](auto record) -> std::optional<Message> {
        if (!record) return std::nullopt;
        return Message(std::move(*record));
    };
    switch (mmtype) {
        case MMType::ccDiscoverListConfirm:
            return wrap(parseDiscoverList(frame, payload, source));
        case MMType::vsNetworkInfoConfirm:
            return wrap(parseNetworkInfo(frame, payload, mmv, source));
        case MMType::vsSoftwareVersionConfirm:
            return wrap(parseSoftwareVersion(frame, payload, source));
        case MMType::vsManufacturerStringConfirm:
            return wrap(parseManufacturerString(frame, payload, source));
        case MMType::vsEthernetSettingsConfirm:
            return wrap(parseEthernetSettings(frame, payload, source));
        default:
            return std::nullopt;
    }
}

std::optional<DiscoverListConfirm> parseDiscoverList(Frame frame, std::size_t from,
                                                     const std::string& source) {
    const Reader r(frame);
    const auto count = r.byte(from);
    if (!count) return std::nullopt;
    DiscoverListConfirm confirm{source, {}};
    confirm.stations.reserve(*count);
    for (std::size_t i = 0; i < *count; ++i) {
        const std::size_t entry = from + 1 + 12 * i;
        const auto mac = r.mac(entry);
        const auto tei = r.byte(entry + 6);
        const auto sameNetwork = r.byte(entry + 7);
        const auto snid = r.byte(entry + 8);
        if (!mac || !tei || !sameNetwork || !snid) return std::nullopt;
        confirm.stations.push_back({*mac, *tei, (*sameNetwork & 0x01) != 0, *snid & 0x0F});
    }
    return confirm;
}

std::optional<NetworkInfoConfirm> parseNetworkInfo(Frame frame, std::size_t from, std::uint8_t mmv,
                                                   const std::string& source) {
    const Reader r(frame);
    if (!r.has(from, qualcommOUI.size()) ||
        !std::equal(qualcommOUI.begin(), qualcommOUI.end(), frame.begin() + from)) {
        return std::nullopt;
    }
    const bool newer = mmv != 0;
    const NetworkLayout& net = newer ? networkLayoutV1 : networkLayoutV0;
    const StationLayout& sta = newer ? stationLayoutV1 : stationLayoutV0;
    const std::size_t countOffset = from + 3 + (newer ? 5 : 0);
    const auto networkCount = r.byte(countOffset);
    if (!networkCount) return std::nullopt;

    NetworkInfoConfirm confirm{source, mmv, {}, {}};
    std::size_t entry = countOffset + 1;
    for (std::size_t k = 0; k < *networkCount; ++k) {
        const auto networkID = r.hex(entry, 7);
        const auto snid = r.byte(entry + net.snid);
        const auto tei = r.byte(entry + net.tei);
        const auto role = r.byte(entry + net.role);
        const auto ccoMAC = r.mac(entry + net.ccoMAC);
        const auto ccoTEI = r.byte(entry + net.ccoTEI);
        const auto stationCount = r.byte(entry + net.stationCount);
        if (!networkID || !snid || !tei || !role || !ccoMAC || !ccoTEI || !stationCount) {
            return std::nullopt;
        }
        confirm.networks.push_back(
            {*networkID, *snid & 0x0F, *tei, *role & 0x03, *ccoMAC, *ccoTEI});

        std::size_t station = entry + net.firstStation;
        for (std::size_t m = 0; m < *stationCount; ++m) {
            const auto mac = r.mac(station);
            const auto stationTEI = r.byte(station + sta.tei);
            const auto bridgedMAC = r.mac(station + sta.bridgedMAC);
            const auto tx = r.rate(station + sta.tx, sta.wideRates);
            const auto rx = r.rate(station + sta.rx, sta.wideRates);
            if (!mac || !stationTEI || !bridgedMAC || !tx || !rx) return std::nullopt;
            confirm.stations.push_back({*mac, *stationTEI, *bridgedMAC, *tx, *rx});
            station += sta.length;
        }
        entry = station;
    }
    return confirm;
}

std::optional<std::size_t> skipQualcommPreamble(Frame frame, std::size_t from) {
    const Reader r(frame);
    if (!r.has(from, 4)) return std::nullopt;
    if (!std::equal(qualcommOUI.begin(), qualcommOUI.end(), frame.begin() + from)) {
        return std::nullopt;
    }
    // A non-zero status is the adapter refusing the request.
    if (frame[from + 3] != 0x00) return std::nullopt;
    return from + 4;
}

std::optional<std::string> readText(Frame frame, std::size_t& cursor, std::int64_t length) {
    if (length < 0 || cursor > frame.size() ||
        static_cast<std::uint64_t>(length) > frame.size() - cursor) {
        return std::nullopt;
    }
    const auto field = frame.subspan(cursor, static_cast<std::size_t>(length));
    cursor += static_cast<std::size_t>(length);
    const auto end = std::find(field.begin(), field.end(), std::uint8_t{0x00});
    std::string text;
    for (auto it = field.begin(); it != end; ++it) {
        if (*it < 0x20 || *it > 0x7E) return std::nullopt;
        text.push_back(static_cast<char>(*it));
    }
    return std::string(platform::text::trimmed(text, " "));
}

std::optional<SoftwareVersionConfirm> parseSoftwareVersion(Frame frame, std::size_t from,
                                                           const std::string& source) {
    const Reader r(frame);
    const auto p = skipQualcommPreamble(frame, from);
    if (!p) return std::nullopt;
    const auto deviceID = r.byte(*p);
    const auto length = r.byte(*p + 1);
    if (!deviceID || !length) return std::nullopt;
    std::size_t cursor = *p + 2;
    auto version = readText(frame, cursor, *length);
    if (!version) return std::nullopt;
    return SoftwareVersionConfirm{source, *deviceID, std::move(*version)};
}

std::optional<ManufacturerStringConfirm> parseManufacturerString(Frame frame, std::size_t from,
                                                                 const std::string& source) {
    const Reader r(frame);
    const auto p = skipQualcommPreamble(frame, from);
    if (!p) return std::nullopt;
    const auto length = r.byte(*p);
    if (!length) return std::nullopt;
    std::size_t cursor = *p + 1;
    auto text = readText(frame, cursor, *length);
    if (!text) return std::nullopt;
    return ManufacturerStringConfirm{source, std::move(*text)};
}

std::optional<EthernetSettingsConfirm> parseEthernetSettings(Frame frame, std::size_t from,
                                                             const std::string& source) {
    const Reader r(frame);
    const auto p = skipQualcommPreamble(frame, from);
    if (!p || !r.has(*p, 4)) return std::nullopt;
    return EthernetSettingsConfirm{source, frame[*p], frame[*p + 1], frame[*p + 2], frame[*p + 3]};
}

std::string macString(std::span<const std::uint8_t> bytes) {
    return platform::text::hex(bytes, platform::text::HexCase::lower, ":");
}

std::optional<MAC> macBytes(std::string_view text) {
    MAC mac{};
    std::size_t count = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find_first_of(":-", start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = text.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        if (count == mac.size() || piece.size() != 2) return std::nullopt;
        const auto byte = platform::text::fromHex(piece);
        if (!byte) return std::nullopt;
        mac[count++] = (*byte)[0];
    }
    if (count != mac.size()) return std::nullopt;
    return mac;
}

}  // namespace ulvex::powerline::HomePlugAV
