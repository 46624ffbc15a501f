// ulvexctl powerline IF: the HomePlug AV adapters behind an Ethernet interface, one line each;
// with --json the reading as the helper encoded it, inside the reply's object; with --dot a
// Graphviz graph of it.
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <vector>

#include "Command.h"
#include "PowerlineDot.h"
#include "SlowCall.h"
#include "platform/text.h"

namespace ulvex::ctl {
namespace {

using nlohmann::json;

// The reading's JSON, read leniently: a member that is missing or of another type is unknown.
const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> textOf(const json& object, std::string_view key) {
    const auto* value = member(object, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<std::int64_t> integerOf(const json& object, std::string_view key) {
    const auto* value = member(object, key);
    if (value == nullptr || !value->is_number_integer()) return std::nullopt;
    return value->get<std::int64_t>();
}

const json& listOf(const json& object, std::string_view key) {
    static const json empty = json::array();
    const auto* value = member(object, key);
    return value != nullptr && value->is_array() ? *value : empty;
}

std::string firmwareText(const json* info) {
    const auto* software = info ? member(*info, "softwareVersion") : nullptr;
    auto version = software ? textOf(*software, "version") : std::nullopt;
    if (!version) return "firmware unknown";
    // "MAC-CHIP-FIRMWARE-..." names the chip and the firmware.
    auto pieces = platform::text::fields(*version, '-');
    const bool named = pieces.size() >= 2 && pieces[0] == "MAC";
    std::string text =
        "firmware " + std::string(named && pieces.size() >= 3 ? pieces[2] : *version);
    if (named) text += " (" + std::string(pieces[1]) + ")";
    return text;
}

std::string manufacturerText(const json* info) {
    const auto* manufacturer = info ? member(*info, "manufacturerString") : nullptr;
    auto text = manufacturer ? textOf(*manufacturer, "text") : std::nullopt;
    if (!text) return "manufacturer unknown";
    return "\"" + *text + "\"";
}

std::string speedText(std::int64_t code) {
    switch (code) {
        case 0:
            return "10 Mbit/s";
        case 1:
            return "100 Mbit/s";
        case 2:
            return "1000 Mbit/s";
        default:
            return "speed unknown";
    }
}

std::string portText(const json* info) {
    const auto* port = info ? member(*info, "ethernetSettings") : nullptr;
    if (port == nullptr) return "";
    std::string text = "  port " + speedText(integerOf(*port, "speedCode").value_or(-1));
    auto duplex = integerOf(*port, "duplexCode");
    if (duplex == 0) text += " half duplex";
    if (duplex == 1) text += " full duplex";
    return text;
}

// The rates are those the adapter attached to this host reports; of the other adapters only
// their discover lists are known.
std::string stationsText(const json& reading, const std::string& adapter) {
    std::vector<std::string> stations;
    const auto* network = member(reading, "networkInfo");
    if (network != nullptr && textOf(*network, "source") == adapter) {
        for (const auto& station : listOf(*network, "stations"))
            stations.push_back(textOf(station, "mac").value_or("?") + " (tx " +
                               std::to_string(integerOf(station, "txMbps").value_or(0)) + ", rx " +
                               std::to_string(integerOf(station, "rxMbps").value_or(0)) +
                               " Mbit/s)");
    } else {
        for (const auto& list : listOf(reading, "discoverLists"))
            if (textOf(list, "source") == adapter)
                for (const auto& station : listOf(list, "stations"))
                    stations.push_back(textOf(station, "mac").value_or("?"));
    }
    if (stations.empty()) return "no stations";
    std::string text = "stations ";
    for (std::size_t i = 0; i < stations.size(); ++i)
        text += (i == 0 ? "" : ", ") + stations[i];
    return text;
}

void printReading(const json& reading) {
    std::set<std::string> adapters;
    for (const auto& list : listOf(reading, "discoverLists"))
        if (auto source = textOf(list, "source")) adapters.insert(*source);
    if (const auto* network = member(reading, "networkInfo"))
        if (auto source = textOf(*network, "source")) adapters.insert(*source);
    const auto* devices = member(reading, "deviceInfo");
    if (devices != nullptr && devices->is_object())
        for (const auto& [mac, info] : devices->items())
            adapters.insert(mac);
    std::cout << textOf(reading, "interface").value_or("?") << " ("
              << textOf(reading, "ownMAC").value_or("?") << "): " << adapters.size()
              << " adapter(s), listened " << integerOf(reading, "listenedMillis").value_or(0)
              << " ms\n";
    for (const auto& adapter : adapters) {
        const json* info = devices != nullptr ? member(*devices, adapter) : nullptr;
        std::cout << adapter << "  " << firmwareText(info) << "  " << manufacturerText(info)
                  << portText(info) << "  " << stationsText(reading, adapter) << "\n";
    }
}

void printReply(const Reply& reply) {
    const auto* bytes = reply.bytes("reading");
    if (bytes == nullptr) return;
    auto reading = json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (!reading.is_object()) {
        std::cerr << "ulvexctl: the reading is not a JSON object\n";
        return;
    }
    printReading(reading);
}

// The reading is JSON itself: it goes into the object as it is, not as bytes.
void printJSON(const Reply& reply) {
    const auto* bytes = reply.bytes("reading");
    auto reading = bytes == nullptr ? nlohmann::ordered_json(nullptr)
                                    : nlohmann::ordered_json::parse(bytes->begin(), bytes->end(),
                                                                    nullptr, false);
    if (reading.is_discarded()) reading = nullptr;
    // The codes as the adapters report them, and beside each what the readable line says.
    if (reading.is_object() && reading.contains("deviceInfo") && reading["deviceInfo"].is_object())
        for (auto& [mac, info] : reading["deviceInfo"].items()) {
            if (!info.is_object() || !info.contains("ethernetSettings")) continue;
            auto& port = info["ethernetSettings"];
            if (!port.is_object()) continue;
            const json plain = json::parse(port.dump());
            port["speed"] = speedText(integerOf(plain, "speedCode").value_or(-1));
            auto duplex = integerOf(plain, "duplexCode");
            port["duplex"] = duplex == 0   ? nlohmann::ordered_json("half")
                             : duplex == 1 ? nlohmann::ordered_json("full")
                                           : nlohmann::ordered_json(nullptr);
        }
    nlohmann::ordered_json object = {{"reading", reading}, {"error", nullptr}};
    if (auto error = reply.text("error")) object["error"] = *error;
    std::cout << object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

void printDot(const Reply& reply) {
    const auto* bytes = reply.bytes("reading");
    if (bytes == nullptr) return;
    auto reading = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (!reading.is_object()) {
        std::cerr << "ulvexctl: the reading is not a JSON object\n";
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
        subcommand.footer(
            "--json gives the reading as the helper encoded it, each port's codes with their "
            "meaning beside them; --dot a graph (not with --json).\n"
            "Example:\n  ulvexctl powerline en1\n  ulvexctl powerline en1 --dot | dot -Tpng -o "
            "powerline.png");
        return [interface, dot](const Context& context) {
            if (*dot && context.json)
                return fail(exitUsage, "--dot and --json are two forms of the reading: choose one");
            auto called = callSayingWhenSlow(context, protocol::Selector::readPowerlineTopology,
                                             {client::Value(*interface)},
                                             "still listening — the adapters behind " + *interface +
                                                 " answer within a few seconds");
            if (*dot) return report(called, context, printDot);
            if (context.json && called.replied()) {
                printJSON(called.reply());
                if (failed(*called.method, called.values()))
                    return fail(exitRefused, failureText(*called.method, called.values()));
                return exitReply;
            }
            return report(called, context, printReply);
        };
    });

}  // namespace
}  // namespace ulvex::ctl
