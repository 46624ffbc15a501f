// ulvexctl powerline IF: the HomePlug AV adapters behind an Ethernet interface, one line each;
// with --json the reading exactly as the helper sent it, with --dot a Graphviz graph of it.
#include <iostream>
#include <memory>
#include <set>
#include <sstream>

#include "Command.h"
#include "PowerlineDot.h"
#include "powerline/PowerlineTopologyReading.h"

namespace ulvex::ctl {
namespace {

using powerline::PowerlineTopologyReading;

std::string firmwareText(const powerline::PowerlineDeviceInfo* info) {
    if (info == nullptr || !info->softwareVersion) return "firmware unknown";
    const auto& version = *info->softwareVersion;
    std::string text = "firmware " + version.firmware().value_or(version.version);
    if (auto chip = version.chip()) text += " (" + *chip + ")";
    return text;
}

std::string manufacturerText(const powerline::PowerlineDeviceInfo* info) {
    if (info == nullptr || !info->manufacturerString) return "manufacturer unknown";
    return "\"" + info->manufacturerString->text + "\"";
}

std::string portText(const powerline::PowerlineDeviceInfo* info) {
    if (info == nullptr || !info->ethernetSettings) return "";
    const auto& port = *info->ethernetSettings;
    std::string text = "  port ";
    text += port.speedMbps() ? std::to_string(*port.speedMbps()) + " Mbit/s" : "speed unknown";
    if (auto full = port.fullDuplex()) text += *full ? " full duplex" : " half duplex";
    return text;
}

// The rates are those the adapter attached to this host reports; of the other adapters only
// their discover lists are known.
std::string stationsText(const PowerlineTopologyReading& reading, const std::string& adapter) {
    std::vector<std::string> stations;
    if (reading.networkInfo && reading.networkInfo->source == adapter) {
        for (const auto& station : reading.networkInfo->stations)
            stations.push_back(station.mac + " (tx " + std::to_string(station.txMbps) + ", rx " +
                               std::to_string(station.rxMbps) + " Mbit/s)");
    } else {
        for (const auto& list : reading.discoverLists)
            if (list.source == adapter)
                for (const auto& station : list.stations)
                    stations.push_back(station.mac);
    }
    if (stations.empty()) return "no stations";
    std::string text = "stations ";
    for (std::size_t i = 0; i < stations.size(); ++i)
        text += (i == 0 ? "" : ", ") + stations[i];
    return text;
}

void printReading(const PowerlineTopologyReading& reading) {
    std::set<std::string> adapters;
    for (const auto& list : reading.discoverLists)
        adapters.insert(list.source);
    if (reading.networkInfo) adapters.insert(reading.networkInfo->source);
    if (reading.deviceInfo)
        for (const auto& [mac, info] : *reading.deviceInfo)
            adapters.insert(mac);
    std::cout << reading.interface << " (" << reading.ownMAC << "): " << adapters.size()
              << " adapter(s), listened " << reading.listenedMillis << " ms\n";
    for (const auto& adapter : adapters) {
        const powerline::PowerlineDeviceInfo* info = nullptr;
        if (reading.deviceInfo) {
            auto found = reading.deviceInfo->find(adapter);
            if (found != reading.deviceInfo->end()) info = &found->second;
        }
        std::cout << adapter << "  " << firmwareText(info) << "  " << manufacturerText(info)
                  << portText(info) << "  " << stationsText(reading, adapter) << "\n";
    }
}

void printReply(const client::List& values) {
    const auto* bytes = values.empty() ? nullptr : values[0].get<client::Bytes>();
    if (bytes == nullptr) {
        std::cout << textAt(values, 1).value_or("no reading and no message") << "\n";
        return;
    }
    auto reading = PowerlineTopologyReading::decoded(*bytes);
    if (!reading) {
        std::cout << "the reading does not decode: " << reading.error << "\n";
        return;
    }
    printReading(*reading.value);
}

void printDot(const client::List& values) {
    const auto* bytes = values.empty() ? nullptr : values[0].get<client::Bytes>();
    if (bytes == nullptr) {
        std::cout << textAt(values, 1).value_or("no reading and no message") << "\n";
        return;
    }
    auto reading = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (!reading.is_object()) {
        std::cout << "the reading does not decode\n";
        return;
    }
    std::cout << client::powerlineDot(reading);
}

const CommandRegistration powerline(
    "powerline", "the HomePlug AV adapters behind an Ethernet interface",
    [](Subcommand& subcommand) -> Runner {
        auto interface = std::make_shared<std::string>();
        auto dot = std::make_shared<bool>(false);
        subcommand.addOption("interface", *interface, "BSD name of the interface").required();
        subcommand.addFlag("--dot", *dot, "the topology as a Graphviz graph (dot -Tpng draws it)");
        return [interface, dot](const Context& context) {
            auto outcome = context.call(protocol::Selector::readPowerlineTopology,
                                        {client::Value(*interface)});
            if (*dot && !context.json) return report(outcome, context, printDot);
            if (context.json && outcome && outcome->replied() && !outcome->values.empty()) {
                if (const auto* bytes = outcome->values[0].get<client::Bytes>()) {
                    std::cout << std::string(bytes->begin(), bytes->end()) << "\n";
                    return exitReply;
                }
            }
            return report(outcome, context, printReply);
        };
    });

}  // namespace
}  // namespace ulvex::ctl
