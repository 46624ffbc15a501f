#include "powerline/Adapter.h"

#include <algorithm>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <set>

namespace ulvex::sim::plc {
namespace {

namespace H = powerline::HomePlugAV;
using nlohmann::json;

constexpr std::array<std::string_view, kindCount> kindKeys = {
    "discoverList",    "networkInfoV0",      "networkInfoV1",
    "softwareVersion", "manufacturerString", "ethernetSettings"};

// Reading one JSON object: each key is taken once, and what is left over is an error.
class Fields {
  public:
    Fields(const json& object, std::string where) : object_(object), where_(std::move(where)) {
        if (!object_.is_object()) fail("is not an object");
    }

    const json* find(const std::string& key) {
        taken_.insert(key);
        auto found = object_.find(key);
        return found == object_.end() ? nullptr : &*found;
    }
    std::int64_t integer(const std::string& key, std::int64_t fallback, std::int64_t low,
                         std::int64_t high) {
        const json* value = find(key);
        if (value == nullptr) return fallback;
        if (!value->is_number_integer() || value->get<std::int64_t>() < low ||
            value->get<std::int64_t>() > high)
            fail(key + " must be an integer from " + std::to_string(low) + " to " +
                 std::to_string(high));
        return value->get<std::int64_t>();
    }
    bool flag(const std::string& key, bool fallback) {
        const json* value = find(key);
        if (value == nullptr) return fallback;
        if (!value->is_boolean()) fail(key + " must be true or false");
        return value->get<bool>();
    }
    std::string text(const std::string& key, std::string fallback) {
        const json* value = find(key);
        if (value == nullptr) return fallback;
        if (!value->is_string()) fail(key + " must be a string");
        return value->get<std::string>();
    }
    std::optional<MAC> mac(const std::string& key, bool required) {
        const json* value = find(key);
        if (value == nullptr) {
            if (required) fail(key + " is missing");
            return std::nullopt;
        }
        std::optional<MAC> bytes;
        if (value->is_string()) bytes = H::macBytes(value->get<std::string>());
        if (!bytes) fail(key + " must be a MAC address such as 02:00:00:00:00:01");
        return bytes;
    }
    // The MAC text in the form the records hold it.
    std::string macText(const std::string& key) { return H::macString(*mac(key, true)); }

    void finish() {
        for (auto it = object_.begin(); it != object_.end(); ++it)
            if (taken_.count(it.key()) == 0) fail("unknown key " + it.key());
    }
    [[noreturn]] void fail(const std::string& why) const {
        throw std::invalid_argument(where_ + ": " + why);
    }
    const std::string& where() const { return where_; }

  private:
    const json& object_;
    std::string where_;
    std::set<std::string> taken_;
};

template <typename Read>
void eachOf(Fields& fields, const std::string& key, Read read) {
    const json* list = fields.find(key);
    if (list == nullptr) return;
    if (!list->is_array()) fields.fail(key + " must be an array");
    for (std::size_t i = 0; i < list->size(); ++i)
        read(Fields((*list)[i], fields.where() + "." + key + "[" + std::to_string(i) + "]"));
}

Behaviour readBehaviour(Fields fields, std::int64_t defaultDelay) {
    Behaviour b;
    b.delayMillis = fields.integer("delayMillis", defaultDelay, 0, 60000);
    b.silent = fields.flag("silent", false);
    b.status = static_cast<std::uint8_t>(fields.integer("status", 0, 0, 255));
    if (fields.find("truncateTo") != nullptr)
        b.truncateTo = static_cast<std::size_t>(fields.integer("truncateTo", 0, 0, 1514));
    b.destination = fields.mac("destination", false);
    if (fields.find("oui") != nullptr) {
        // An OUI is three bytes: read as the first half of a MAC address.
        auto text = fields.text("oui", "");
        auto bytes = H::macBytes(text + ":00:00:00");
        if (!bytes) fields.fail("oui must be three bytes such as 00:1f:84");
        b.oui = OUI{(*bytes)[0], (*bytes)[1], (*bytes)[2]};
    }
    if (fields.find("etherType") != nullptr)
        b.etherType = static_cast<std::uint16_t>(fields.integer("etherType", 0, 0, 0xFFFF));
    b.repeat = static_cast<int>(fields.integer("repeat", 1, 1, 100));
    fields.finish();
    return b;
}

bool validNetworkID(const std::string& text) {
    return text.size() == 14 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

AdapterConfig readConfig(Fields fields) {
    AdapterConfig config;
    config.mac = *fields.mac("mac", true);
    config.local = fields.flag("local", false);
    config.deviceID = static_cast<std::uint8_t>(fields.integer("deviceID", 0, 0, 255));
    config.version = fields.text("version", "");
    config.manufacturer = fields.text("manufacturer", "");
    if (const json* port = fields.find("ethernet")) {
        Fields f(*port, "ethernet");
        config.port.speedCode = static_cast<std::uint8_t>(f.integer("speedCode", 2, 0, 255));
        config.port.duplexCode = static_cast<std::uint8_t>(f.integer("duplexCode", 1, 0, 255));
        config.port.linkStatus = static_cast<std::uint8_t>(f.integer("mdi", 0, 0, 255));
        config.port.flowControl = static_cast<std::uint8_t>(f.integer("flowControl", 0, 0, 255));
        f.finish();
    }
    eachOf(fields, "networks", [&](Fields f) {
        Network network;
        network.info.networkID = f.text("networkID", "");
        if (!validNetworkID(network.info.networkID))
            f.fail("networkID must be 14 hexadecimal digits");
        network.info.shortNetworkID = f.integer("shortNetworkID", 0, 0, 15);
        network.info.tei = f.integer("tei", 1, 0, 255);
        network.info.role = f.integer("role", 0, 0, 3);
        network.info.ccoMAC = f.macText("ccoMAC");
        network.info.ccoTEI = f.integer("ccoTEI", 1, 0, 255);
        eachOf(f, "stations", [&](Fields s) {
            H::StationInfo station;
            station.mac = s.macText("mac");
            station.tei = s.integer("tei", 0, 0, 255);
            station.bridgedMAC = s.macText("bridgedMAC");
            station.txMbps = s.integer("txMbps", 0, 0, 65535);
            station.rxMbps = s.integer("rxMbps", 0, 0, 65535);
            s.finish();
            network.stations.push_back(std::move(station));
        });
        f.finish();
        config.networks.push_back(std::move(network));
    });
    if (fields.find("discovered") != nullptr) {
        eachOf(fields, "discovered", [&](Fields s) {
            H::DiscoveredStation station;
            station.mac = s.macText("mac");
            station.tei = s.integer("tei", 0, 0, 255);
            station.sameNetwork = s.flag("sameNetwork", true);
            station.shortNetworkID = s.integer("shortNetworkID", 0, 0, 15);
            s.finish();
            config.discovered.push_back(std::move(station));
        });
    } else {
        for (const auto& network : config.networks)
            for (const auto& station : network.stations)
                config.discovered.push_back(
                    {station.mac, station.tei, true, network.info.shortNetworkID});
    }
    std::int64_t delay = fields.integer("delayMillis", 0, 0, 60000);
    const json* replies = fields.find("replies");
    std::optional<Fields> perKind;
    if (replies != nullptr) perKind.emplace(*replies, "replies");
    for (std::size_t i = 0; i < kindCount; ++i) {
        const json* given = perKind ? perKind->find(std::string(kindKeys[i])) : nullptr;
        if (given != nullptr) {
            config.behaviour[i] =
                readBehaviour(Fields(*given, "replies." + std::string(kindKeys[i])), delay);
        } else {
            config.behaviour[i].delayMillis = delay;
        }
    }
    if (perKind) perKind->finish();
    fields.finish();
    return config;
}

bool sameMAC(const MAC& a, const MAC& b) {
    return std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

std::string_view kindName(Kind kind) {
    return kindKeys[static_cast<std::size_t>(kind)];
}

Expected<AdapterConfig> parseConfig(std::string_view text) {
    json document = json::parse(text, nullptr, false);
    if (document.is_discarded()) return ulvex::fail("the configuration is not JSON");
    try {
        return readConfig(Fields(document, "configuration"));
    } catch (const std::invalid_argument& e) {
        return ulvex::fail(e.what());
    }
}

std::optional<Request> readRequest(powerline::HomePlugAV::Frame frame) {
    if (frame.size() < 17 || frame[12] != 0x88 || frame[13] != 0xE1) return std::nullopt;
    Request request;
    std::copy_n(frame.begin(), 6, request.destination.begin());
    std::copy_n(frame.begin() + 6, 6, request.source.begin());
    request.mmv = frame[14];
    const std::uint16_t mmtype = static_cast<std::uint16_t>(frame[15] | (frame[16] << 8));
    std::size_t payload = request.mmv != 0 ? 19 : 17;
    if (frame.size() < payload) return std::nullopt;
    if (mmtype == H::MMType::ccDiscoverListRequest) {
        request.kind = Kind::discoverList;
        request.label = "CC_DISCOVER_LIST.REQ";
        request.payload.assign(frame.begin() + static_cast<std::ptrdiff_t>(payload), frame.end());
        return request;
    }
    // Vendor requests carry the vendor's OUI first; another vendor's are not ours to answer.
    if (frame.size() < payload + 3 ||
        !std::equal(H::qualcommOUI.begin(), H::qualcommOUI.end(),
                    frame.begin() + static_cast<std::ptrdiff_t>(payload)))
        return std::nullopt;
    switch (mmtype) {
        case H::MMType::vsNetworkInfoRequest:
            request.kind = request.mmv == 0 ? Kind::networkInfoV0 : Kind::networkInfoV1;
            request.label = request.mmv == 0 ? "VS_NW_INFO.REQ mmv0" : "VS_NW_INFO.REQ mmv1";
            break;
        case H::MMType::vsSoftwareVersionRequest:
            request.kind = Kind::softwareVersion;
            request.label = "VS_SW_VER.REQ";
            break;
        case H::MMType::vsManufacturerStringRequest:
            request.kind = Kind::manufacturerString;
            request.label = "VS_MFG_STRING.REQ";
            break;
        case H::MMType::vsEthernetSettingsRequest:
            request.kind = Kind::ethernetSettings;
            request.label = "VS_ENET_SETTINGS.REQ";
            break;
        default:
            return std::nullopt;
    }
    request.payload.assign(frame.begin() + static_cast<std::ptrdiff_t>(payload + 3), frame.end());
    return request;
}

Adapter::Adapter(AdapterConfig config) : config_(std::move(config)) {}

Outcome Adapter::answer(const Request& request) {
    Outcome outcome;
    outcome.addressed = sameMAC(request.destination, config_.mac) ||
                        sameMAC(request.destination, H::broadcastMAC) ||
                        (config_.local && sameMAC(request.destination, H::localManagementMAC));
    if (!outcome.addressed) return outcome;

    // A port settings request with control byte 1 writes speed, duplex and flow control
    // (behind the auto-negotiation and advertised-capabilities bytes).
    if (request.kind == Kind::ethernetSettings && !request.payload.empty() &&
        request.payload[0] == 0x01 && request.payload.size() >= 6) {
        config_.port.speedCode = request.payload[3];
        config_.port.duplexCode = request.payload[4];
        config_.port.flowControl = request.payload[5];
    }

    const Behaviour& behaviour = config_.behaviour[static_cast<std::size_t>(request.kind)];
    if (behaviour.silent) {
        outcome.silent = true;
        return outcome;
    }
    Envelope envelope;
    envelope.destination = behaviour.destination.value_or(request.source);
    envelope.source = config_.mac;
    envelope.mmv = request.mmv;
    envelope.etherType = behaviour.etherType.value_or(H::etherType);
    envelope.oui = behaviour.oui.value_or(H::qualcommOUI);
    envelope.status = behaviour.status;

    Answer answer;
    answer.delay = std::chrono::milliseconds(behaviour.delayMillis);
    switch (request.kind) {
        case Kind::discoverList:
            answer.label = "CC_DISCOVER_LIST.CNF";
            answer.frame = discoverListConfirm(envelope, config_.discovered, config_.networks);
            break;
        case Kind::networkInfoV0:
        case Kind::networkInfoV1:
            answer.label = request.mmv == 0 ? "VS_NW_INFO.CNF mmv0" : "VS_NW_INFO.CNF mmv1";
            answer.frame = networkInfoConfirm(envelope, config_.networks);
            break;
        case Kind::softwareVersion:
            answer.label = "VS_SW_VER.CNF";
            answer.frame = softwareVersionConfirm(envelope, config_.deviceID, config_.version);
            break;
        case Kind::manufacturerString:
            answer.label = "VS_MFG_STRING.CNF";
            answer.frame = manufacturerStringConfirm(envelope, config_.manufacturer);
            break;
        case Kind::ethernetSettings:
            answer.label = "VS_ENET_SETTINGS.CNF";
            answer.frame = ethernetSettingsConfirm(envelope, config_.port);
            break;
    }
    if (behaviour.truncateTo && *behaviour.truncateTo < answer.frame.size())
        answer.frame.resize(*behaviour.truncateTo);
    outcome.answers.assign(static_cast<std::size_t>(behaviour.repeat), answer);
    return outcome;
}

}  // namespace ulvex::sim::plc
