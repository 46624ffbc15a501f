#include "PowerlineDot.h"

#include <map>
#include <set>
#include <sstream>
#include <vector>

namespace ulvex::client {
namespace {

// A DOT string of lines, each centred: what the adapters report (a manufacturer string above
// all) is escaped, and no control character reaches the file.
std::string quoted(const std::vector<std::string>& lines) {
    std::string out = "\"";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += "\\n";
        for (unsigned char c : lines[i]) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c < 0x20 || c == 0x7f) {
                out += ' ';
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string quoted(const std::string& text) {
    return quoted(std::vector<std::string>{text});
}

std::string text(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

long long number(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    return found != object.end() && found->is_number_integer() ? found->get<long long>() : 0;
}

const nlohmann::json& member(const nlohmann::json& object, const char* key) {
    static const nlohmann::json none = nlohmann::json::array();
    auto found = object.find(key);
    return found != object.end() ? *found : none;
}

}  // namespace

std::string powerlineDot(const nlohmann::json& reading) {
    const std::string interface = text(reading, "interface");
    const std::string ownMAC = text(reading, "ownMAC");
    const nlohmann::json& info = member(reading, "networkInfo");
    const std::string local = info.is_object() ? text(info, "source") : "";

    std::set<std::string> adapters;
    for (const auto& list : member(reading, "discoverLists"))
        adapters.insert(text(list, "source"));
    if (!local.empty()) adapters.insert(local);
    const nlohmann::json& devices = member(reading, "deviceInfo");
    if (devices.is_object())
        for (const auto& [mac, device] : devices.items())
            adapters.insert(mac);
    std::set<std::string> coordinators;
    if (info.is_object())
        for (const auto& network : member(info, "networks"))
            coordinators.insert(text(network, "ccoMAC"));

    // Each station once: with its rates when the host's adapter reports them.
    std::map<std::pair<std::string, std::string>, std::string> edges;
    std::set<std::string> stations;
    if (info.is_object()) {
        for (const auto& station : member(info, "stations")) {
            const std::string mac = text(station, "mac");
            stations.insert(mac);
            // The rates are the host's adapter's: TX is what it sends the station.
            edges[{local, mac}] =
                "[label=" +
                quoted({"TX " + std::to_string(number(station, "txMbps")) + " Mbit/s",
                        "RX " + std::to_string(number(station, "rxMbps")) + " Mbit/s",
                        "(as " + local + " reports)"}) +
                "]";
        }
    }
    for (const auto& list : member(reading, "discoverLists")) {
        for (const auto& station : member(list, "stations")) {
            const std::string mac = text(station, "mac");
            stations.insert(mac);
            edges.try_emplace({text(list, "source"), mac}, "[style=dashed]");
        }
    }

    std::ostringstream dot;
    dot << "graph powerline {\n";
    dot << "  label=" << quoted("powerline behind " + interface) << ";\n";
    // One font family for every text of the picture.
    dot << "  fontname=\"Helvetica\";\n";
    dot << "  node [fontname=\"Helvetica\"];\n";
    dot << "  edge [fontname=\"Helvetica\"];\n";
    dot << "  " << quoted(ownMAC)
        << " [shape=box, style=rounded, label=" << quoted({interface, ownMAC}) << "];\n";
    auto node = [&](const std::string& mac, bool adapter) {
        std::vector<std::string> label{mac};
        if (devices.is_object() && devices.contains(mac)) {
            const auto& device = devices[mac];
            if (device.contains("manufacturerString"))
                label.push_back(text(device["manufacturerString"], "text"));
            if (device.contains("softwareVersion"))
                label.push_back(text(device["softwareVersion"], "version"));
        }
        const bool coordinator = coordinators.count(mac) != 0;
        if (coordinator) label.push_back("coordinator");
        dot << "  " << quoted(mac) << " [shape=" << (adapter ? "box" : "ellipse")
            << (coordinator ? ", style=bold, penwidth=2" : "") << ", label=" << quoted(label)
            << "];\n";
    };
    for (const auto& mac : adapters)
        node(mac, true);
    for (const auto& mac : stations)
        if (adapters.count(mac) == 0) node(mac, false);
    for (const auto& mac : coordinators)
        if (adapters.count(mac) == 0 && stations.count(mac) == 0) node(mac, false);
    // The host reaches the powerline through the adapter that reports the network.
    if (!local.empty())
        dot << "  " << quoted(ownMAC) << " -- " << quoted(local)
            << " [label=" << quoted({"Ethernet", "(" + interface + ")"}) << "];\n";
    for (const auto& [ends, attributes] : edges)
        dot << "  " << quoted(ends.first) << " -- " << quoted(ends.second) << " " << attributes
            << ";\n";
    dot << "}\n";
    return dot.str();
}

}  // namespace ulvex::client
