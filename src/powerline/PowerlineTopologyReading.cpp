#include "powerline/PowerlineTopologyReading.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

namespace ulvex::powerline {

namespace {

using nlohmann::json;
namespace H = HomePlugAV;

// ---- encoding (nlohmann's object type keeps keys sorted) ----

json encode(const H::DiscoveredStation& s);
json encode(const H::NetworkInfo& n);
json encode(const H::StationInfo& s);
json encode(const H::DiscoverListConfirm& c);

json encode(const H::DiscoveredStation& s) {
    return {{"mac", s.mac},
            {"sameNetwork", s.sameNetwork},
            {"shortNetworkID", s.shortNetworkID},
            {"tei", s.tei}};
}

template <typename T>
json encodeList(const std::vector<T>& values) {
    json list = json::array();
    for (const T& value : values)
        list.push_back(encode(value));
    return list;
}

json encode(const H::DiscoverListConfirm& c) {
    return {{"source", c.source}, {"stations", encodeList(c.stations)}};
}

json encode(const H::NetworkInfo& n) {
    return {{"ccoMAC", n.ccoMAC},
            {"ccoTEI", n.ccoTEI},
            {"networkID", n.networkID},
            {"role", n.role},
            {"shortNetworkID", n.shortNetworkID},
            {"tei", n.tei}};
}

json encode(const H::StationInfo& s) {
    return {{"bridgedMAC", s.bridgedMAC},
            {"mac", s.mac},
            {"rxMbps", s.rxMbps},
            {"tei", s.tei},
            {"txMbps", s.txMbps}};
}

json encode(const H::NetworkInfoConfirm& c) {
    return {{"mmv", c.mmv},
            {"networks", encodeList(c.networks)},
            {"source", c.source},
            {"stations", encodeList(c.stations)}};
}

json encode(const H::SoftwareVersionConfirm& c) {
    return {{"deviceID", c.deviceID}, {"source", c.source}, {"version", c.version}};
}

json encode(const H::ManufacturerStringConfirm& c) {
    return {{"source", c.source}, {"text", c.text}};
}

json encode(const H::EthernetSettingsConfirm& c) {
    return {{"duplexCode", c.duplexCode},
            {"flowControl", c.flowControl},
            {"mdi", c.mdi},
            {"source", c.source},
            {"speedCode", c.speedCode}};
}

json encode(const PowerlineDeviceInfo& d) {
    json object = json::object();
    if (d.ethernetSettings) object["ethernetSettings"] = encode(*d.ethernetSettings);
    if (d.manufacturerString) object["manufacturerString"] = encode(*d.manufacturerString);
    if (d.softwareVersion) object["softwareVersion"] = encode(*d.softwareVersion);
    return object;
}

// ---- decoding ----

// Raised inside this file only; decoded() turns it into an error value.
struct DecodeFailure {
    std::string message;
};

std::string childPath(const std::string& path, const std::string& key) {
    return path.empty() ? key : path + "." + key;
}

[[noreturn]] void throwDecodeFailure(const std::string& path, const std::string& what) {
    throw DecodeFailure{what + (path.empty() ? std::string() : " at \"" + path + "\"")};
}

class Object {
  public:
    Object(const json& value, std::string path) : value_(value), path_(std::move(path)) {
        if (!value_.is_object()) throwDecodeFailure(path_, "expected an object");
    }

    // A present key whose value is null counts as absent, as for any optional.
    const json* optional(const std::string& key) const {
        const auto it = value_.find(key);
        if (it == value_.end() || it->is_null()) return nullptr;
        return &*it;
    }
    const json& required(const std::string& key) const {
        const auto it = value_.find(key);
        if (it == value_.end()) throwDecodeFailure(path(key), "missing key");
        return *it;
    }
    std::string path(const std::string& key) const { return childPath(path_, key); }

    std::string text(const std::string& key) const {
        const json& v = required(key);
        if (!v.is_string()) throwDecodeFailure(path(key), "expected a string");
        return v.get<std::string>();
    }
    bool boolean(const std::string& key) const {
        const json& v = required(key);
        if (!v.is_boolean()) throwDecodeFailure(path(key), "expected a boolean");
        return v.get<bool>();
    }
    std::int64_t integer(const std::string& key) const {
        return integerValue(required(key), path(key));
    }

    static std::int64_t integerValue(const json& v, const std::string& path) {
        if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
        if (v.is_number_unsigned()) {
            const auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(INT64_MAX))
                throwDecodeFailure(path, "integer out of range");
            return static_cast<std::int64_t>(u);
        }
        // A number written with a fraction or exponent is accepted when it is a whole value.
        if (v.is_number_float()) {
            const double d = v.get<double>();
            if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 &&
                d < 9223372036854775808.0) {
                return static_cast<std::int64_t>(d);
            }
            throwDecodeFailure(path, "expected a whole number");
        }
        throwDecodeFailure(path, "expected an integer");
    }

  private:
    const json& value_;
    std::string path_;
};

template <typename T, typename Decode>
std::vector<T> decodeList(const json& v, const std::string& path, Decode decode) {
    if (!v.is_array()) throwDecodeFailure(path, "expected an array");
    std::vector<T> values;
    values.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        values.push_back(decode(v[i], path + "[" + std::to_string(i) + "]"));
    }
    return values;
}

H::DiscoveredStation decodeDiscoveredStation(const json& v, const std::string& path) {
    const Object o(v, path);
    return {o.text("mac"), o.integer("tei"), o.boolean("sameNetwork"), o.integer("shortNetworkID")};
}

H::DiscoverListConfirm decodeDiscoverList(const json& v, const std::string& path) {
    const Object o(v, path);
    return {o.text("source"),
            decodeList<H::DiscoveredStation>(o.required("stations"), o.path("stations"),
                                             decodeDiscoveredStation)};
}

H::NetworkInfo decodeNetwork(const json& v, const std::string& path) {
    const Object o(v, path);
    return {o.text("networkID"), o.integer("shortNetworkID"), o.integer("tei"), o.integer("role"),
            o.text("ccoMAC"),    o.integer("ccoTEI")};
}

H::StationInfo decodeStation(const json& v, const std::string& path) {
    const Object o(v, path);
    return {o.text("mac"), o.integer("tei"), o.text("bridgedMAC"), o.integer("txMbps"),
            o.integer("rxMbps")};
}

H::NetworkInfoConfirm decodeNetworkInfo(const json& v, const std::string& path) {
    const Object o(v, path);
    return {o.text("source"), o.integer("mmv"),
            decodeList<H::NetworkInfo>(o.required("networks"), o.path("networks"), decodeNetwork),
            decodeList<H::StationInfo>(o.required("stations"), o.path("stations"), decodeStation)};
}

H::SoftwareVersionConfirm decodeSoftwareVersion(const json& v, const std::string& path) {
    const Object o(v, path);
    return {o.text("source"), o.integer("deviceID"), o.text("version")};
}

H::ManufacturerStringConfirm decodeManufacturerString(const json& v, const std::string& path) {
    const Object o(v, path);
    return {o.text("source"), o.text("text")};
}

H::EthernetSettingsConfirm decodeEthernetSettings(const json& v, const std::string& path) {
    const Object o(v, path);
    return {o.text("source"), o.integer("speedCode"), o.integer("duplexCode"), o.integer("mdi"),
            o.integer("flowControl")};
}

template <typename T, typename Decode>
std::optional<T> decodeOptional(const Object& o, const std::string& key, Decode decode) {
    const json* v = o.optional(key);
    if (v == nullptr) return std::nullopt;
    return decode(*v, o.path(key));
}

PowerlineDeviceInfo decodeDeviceInfo(const json& v, const std::string& path) {
    const Object o(v, path);
    PowerlineDeviceInfo info;
    info.softwareVersion =
        decodeOptional<H::SoftwareVersionConfirm>(o, "softwareVersion", decodeSoftwareVersion);
    info.manufacturerString = decodeOptional<H::ManufacturerStringConfirm>(
        o, "manufacturerString", decodeManufacturerString);
    info.ethernetSettings =
        decodeOptional<H::EthernetSettingsConfirm>(o, "ethernetSettings", decodeEthernetSettings);
    return info;
}

std::map<std::string, PowerlineDeviceInfo> decodeDeviceMap(const json& v, const std::string& path) {
    if (!v.is_object()) throwDecodeFailure(path, "expected an object");
    std::map<std::string, PowerlineDeviceInfo> devices;
    for (const auto& [mac, info] : v.items()) {
        devices.emplace(mac, decodeDeviceInfo(info, path + "[\"" + mac + "\"]"));
    }
    return devices;
}

}  // namespace

PowerlineTopologyReading::PowerlineTopologyReading(
    std::string interface, std::string ownMAC,
    std::optional<HomePlugAV::NetworkInfoConfirm> networkInfo,
    std::vector<HomePlugAV::DiscoverListConfirm> discoverLists, std::int64_t listenedMillis,
    std::optional<std::map<std::string, PowerlineDeviceInfo>> deviceInfo)
    : interface(std::move(interface)),
      ownMAC(std::move(ownMAC)),
      networkInfo(std::move(networkInfo)),
      discoverLists(std::move(discoverLists)),
      listenedMillis(listenedMillis),
      deviceInfo(std::move(deviceInfo)) {}

std::vector<std::string> PowerlineTopologyReading::stationMACs() const {
    std::set<std::string> macs;
    for (const auto& list : discoverLists) {
        macs.insert(list.source);
        for (const auto& station : list.stations)
            macs.insert(station.mac);
    }
    if (networkInfo) {
        macs.insert(networkInfo->source);
        for (const auto& station : networkInfo->stations)
            macs.insert(station.mac);
    }
    return {macs.begin(), macs.end()};
}

Expected<std::vector<std::uint8_t>> PowerlineTopologyReading::encodedJSON() const {
    json document = {{"discoverLists", encodeList(discoverLists)},
                     {"format", format},
                     {"interface", interface},
                     {"listenedMillis", listenedMillis},
                     {"ownMAC", ownMAC}};
    if (networkInfo) document["networkInfo"] = encode(*networkInfo);
    if (deviceInfo) {
        json devices = json::object();
        for (const auto& [mac, info] : *deviceInfo)
            devices[mac] = encode(info);
        document["deviceInfo"] = std::move(devices);
    }
    try {
        // Texts that are not UTF-8 cannot be written as JSON strings.
        const std::string text = document.dump();
        return std::vector<std::uint8_t>(text.begin(), text.end());
    } catch (const json::exception& error) {
        return ulvex::fail(error.what());
    }
}

Expected<PowerlineTopologyReading> PowerlineTopologyReading::decoded(
    std::span<const std::uint8_t> bytes) {
    const json document = json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (document.is_discarded()) return ulvex::fail("The data is not valid JSON");
    try {
        const Object o(document, "");
        PowerlineTopologyReading reading;
        reading.format = o.integer("format");
        reading.interface = o.text("interface");
        reading.ownMAC = o.text("ownMAC");
        reading.networkInfo =
            decodeOptional<H::NetworkInfoConfirm>(o, "networkInfo", decodeNetworkInfo);
        reading.discoverLists = decodeList<H::DiscoverListConfirm>(
            o.required("discoverLists"), "discoverLists", decodeDiscoverList);
        reading.listenedMillis = o.integer("listenedMillis");
        if (const json* devices = o.optional("deviceInfo")) {
            reading.deviceInfo = decodeDeviceMap(*devices, "deviceInfo");
        }
        return reading;
    } catch (const DecodeFailure& failure) {
        return ulvex::fail(failure.message);
    } catch (const std::exception& error) {
        return ulvex::fail(error.what());
    }
}

}  // namespace ulvex::powerline
