// ulvexctl powerline IF: the HomePlug AV adapters behind an Ethernet interface, one line each;
// with --json the reading exactly as the helper sent it.
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "Command.h"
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
    if (bytes == nullptr) return;
    auto reading = PowerlineTopologyReading::decoded(*bytes);
    if (!reading) {
        std::cerr << "ulvexctl: the reading does not decode: " << reading.error << "\n";
        return;
    }
    printReading(*reading.value);
}

// The reading is JSON itself: it goes into the object as it is, not as bytes.
void printJSON(const protocol::MethodDescription& method, const client::List& values) {
    const auto* bytes = values.empty() ? nullptr : values[0].get<client::Bytes>();
    auto reading = bytes == nullptr ? nlohmann::ordered_json(nullptr)
                                    : nlohmann::ordered_json::parse(bytes->begin(), bytes->end(),
                                                                    nullptr, false);
    if (reading.is_discarded()) reading = nullptr;
    nlohmann::ordered_json object = {{std::string(method.replyNames[0]), reading},
                             {std::string(method.replyNames[1]), nullptr}};
    if (auto error = textAt(values, 1)) object[std::string(method.replyNames[1])] = *error;
    std::cout << object.dump() << "\n";
}

const CommandRegistration powerline(
    "powerline", "the HomePlug AV adapters behind an Ethernet interface",
    [](Subcommand& subcommand) -> Runner {
        auto interface = std::make_shared<std::string>();
        subcommand.addOption("interface", *interface, "BSD name of the interface").required();
        return [interface](const Context& context) {
            auto called = context.call(protocol::Selector::readPowerlineTopology,
                                       {client::Value(*interface)});
            if (context.json && called.replied()) {
                printJSON(*called.method, called.values());
                if (failed(*called.method, called.values()))
                    return fail(exitRefused, failureText(*called.method, called.values()));
                return exitReply;
            }
            return report(called, context, printReply);
        };
    });

}  // namespace
}  // namespace ulvex::ctl
