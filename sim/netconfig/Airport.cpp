// networksetup's Wi-Fi commands on the simulated Mac: -setairportpower and
// -addpreferredwirelessnetworkatindex, on the Wi-Fi devices of the "sc" record. Like the real
// tool ("Usage: networksetup -setairportpower <device name> <on off>") they take a device
// ("en0") or its hardware port ("Wi-Fi"), never a service's name: a service renamed "Home" is
// not a Wi-Fi interface to them.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <functional>
#include <iostream>

#include "core/CallLog.h"
#include "core/State.h"
#include "netconfig/Guarded.h"
#include "netconfig/KnownNetworks.h"
#include "netconfig/NetworksetupCommands.h"
#include "netconfig/ScRecord.h"
#include "platform/text.h"

namespace ulvex::sim::sc {
namespace {

constexpr int parametersNotValid = 4;
constexpr const char* addPreferred = "-addpreferredwirelessnetworkatindex";

int notValid() {
    std::cout << "** Error: The parameters were not valid.\n";
    return parametersNotValid;
}

int usage(const std::string& text) {
    std::cout << "Usage: networksetup " << text << "\n";
    return parametersNotValid;
}

std::optional<std::string> wifiDevice(const json& record, const std::string& name) {
    const json wifi = record.value(field::wifi, json::object());
    if (wifi.contains(name)) return name;
    for (const auto& id : orderedServiceIDs(record)) {
        json::json_pointer pointer = preferencesPointer("/NetworkServices/" + id);
        if (!record.contains(pointer) || !record.at(pointer).is_object()) continue;
        const json& service = record.at(pointer);
        const json interface = service.value("Interface", json::object());
        if (interface.value("UserDefinedName", std::string()) != name) continue;
        auto device = interface.value("DeviceName", std::string());
        if (wifi.contains(device)) return device;
    }
    return std::nullopt;
}

int notWiFi(const std::string& name) {
    std::cout << name << " is not a Wi-Fi interface.\n"
              << "** Error: Error obtaining wireless information.\n";
    return parametersNotValid;
}

std::optional<std::size_t> decimalIndex(const std::string& text) {
    if (text.size() > 9) return std::nullopt;
    return platform::text::decimal<std::size_t>(text);
}

bool isSecurityType(const std::string& text) {
    static const std::array<const char*, 11> types = {"OPEN",
                                                      "WEP",
                                                      "WPA",
                                                      "WPA2",
                                                      "WPAE",
                                                      "WPA2E",
                                                      "WPA/WPA2 Personal",
                                                      "WPA/WPA2 Enterprise",
                                                      "WPA3 Personal",
                                                      "WPA3 Enterprise",
                                                      "8021XWEP"};
    return std::find(types.begin(), types.end(), text) != types.end();
}

// The record keeps only a digest: the password itself would belong in the System keychain.
std::string sha256Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    return platform::text::hex(std::span<const std::uint8_t>(digest, length));
}

// Runs `change` on the Wi-Fi device `name` stands for, under the record's lock, commits, and
// then runs `committed` on the record, still under the lock.
template <typename Change>
int onWiFiDevice(const std::string& root, const std::string& name, Change change,
                 const std::function<int(const json&)>& committed = nullptr) {
    auto state = LockedState::take(root, facility);
    if (!state || !state->value().is_object()) {
        std::cout << "** Error: Unable to open the network preferences.\n";
        return 1;
    }
    json& record = state->value();
    auto device = wifiDevice(record, name);
    if (!device) return notWiFi(name);
    json& entry = record[field::wifi][*device];
    if (!entry.is_object()) entry = json::object();
    if (int status = change(record, entry); status != 0) return status;
    if (auto committed = state->commit(); !committed) {
        std::cout << "** Error: " << committed.error().message << "\n";
        return 1;
    }
    return committed ? committed(record) : 0;
}

int setAirportPower(const std::string& root, const std::vector<std::string>& a) {
    if (a.size() != 2) return usage("-setairportpower <device name> <on off>");
    if (a[1] != "on" && a[1] != "off") return notValid();
    return onWiFiDevice(root, a[0], [&](json&, json& entry) {
        entry["power"] = a[1] == "on";
        return 0;
    });
}

int addPreferredNetwork(const std::string& root, const std::vector<std::string>& a) {
    if (a.size() < 4 || a.size() > 5)
        return usage(std::string(addPreferred) +
                     " <device name> <network> <index> <security type> [password]");
    const std::string& ssid = a[1];
    if (ssid.empty() || ssid.size() > 32 || !decimalIndex(a[2]) || !isSecurityType(a[3]))
        return notValid();
    auto change = [&](json&, json& entry) {
        json network{{"ssid", ssid},
                     {"security", a[3]},
                     {"addedAt", std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count()}};
        if (a.size() == 5) network["passwordSHA256"] = sha256Hex(a[4]);
        json kept = json::array();
        for (const auto& known : entry.value("preferredNetworks", json::array()))
            if (known.value("ssid", std::string()) != ssid) kept.push_back(known);
        auto index = std::min<std::size_t>(*decimalIndex(a[2]), kept.size());
        kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(index), network);
        entry["preferredNetworks"] = kept;
        return 0;
    };
    // The system remembers every preferred network among its known networks.
    return onWiFiDevice(root, a[0], change, [&](const json& record) {
        if (auto done = writeKnownNetworks(root, record); !done) {
            std::cout << "** Error: " << done.error().message << "\n";
            return 1;
        }
        return 0;
    });
}

const NetworksetupCommandRegistration power("-setairportpower", [](const std::string& root,
                                                                   const auto& arguments) {
    return guarded(
        "** Error", [&] { return setAirportPower(root, arguments); }, std::cout);
});

const NetworksetupCommandRegistration add(addPreferred, [](const std::string& root,
                                                           const auto& arguments) {
    return guarded(
        "** Error", [&] { return addPreferredNetwork(root, arguments); }, std::cout);
});

// The password is the tool's sixth argument: the call log keeps a mask in its place.
const ArgumentMaskRegistration mask("/usr/sbin/networksetup", [](std::vector<std::string> args) {
    std::string command = args.empty() ? "" : args[0];
    std::transform(command.begin(), command.end(), command.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (command == addPreferred)
        for (std::size_t i = 5; i < args.size(); ++i)
            args[i] = "<redacted>";
    return args;
});

}  // namespace
}  // namespace ulvex::sim::sc
