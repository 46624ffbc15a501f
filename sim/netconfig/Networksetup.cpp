// /usr/sbin/networksetup of the simulated Mac: the service commands the helper uses, acting on
// the current set of the "sc" record. Like the real tool it commits and applies every change at
// once, finds services by name and answers an unknown one with its own two lines and status 4.
// Its messages, errors and usage alike, go to standard output, as the real tool writes them.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>

#include "core/Registry.h"
#include "core/State.h"
#include "netconfig/Guarded.h"
#include "netconfig/NetworksetupCommands.h"
#include "netconfig/ScRecord.h"
#include "platform/text.h"

namespace ulvex::sim::sc {
namespace {

constexpr int parametersNotValid = 4;

struct Command {
    std::string usage;  // after "networksetup "
    size_t minArguments;
    size_t maxArguments;
    // Changes the service (already found by its name) or the record; returns the exit status.
    std::function<int(json& record, const std::string& serviceID,
                      const std::vector<std::string>& arguments)>
        run;
    bool takesService = true;
};

int notValid() {
    std::cout << "** Error: The parameters were not valid.\n";
    return parametersNotValid;
}

int notAService(const std::string& name) {
    std::cout << name << " is not a recognized network service.\n";
    return notValid();
}

bool isIPv4(const std::string& text) {
    in_addr address{};
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool isIPv6(const std::string& text) {
    in6_addr address{};
    return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// A dotted mask: every documented form of -setmanual takes one ("Subnet Mask set to subnet");
// a prefix length is refused like any other bad parameter.
bool isSubnetMask(const std::string& text) {
    return isIPv4(text);
}

int setIPv4(json& record, const std::string& id, json entity) {
    serviceEntity(record, id)["IPv4"] = std::move(entity);
    return 0;
}

int setIPv6(json& record, const std::string& id, json entity) {
    serviceEntity(record, id)["IPv6"] = std::move(entity);
    return 0;
}

std::string listing(const json& record) {
    std::ostringstream out;
    out << "An asterisk (*) denotes that a network service is disabled.\n";
    int position = 0;
    for (const auto& id : orderedServiceIDs(record)) {
        json::json_pointer pointer = preferencesPointer("/NetworkServices/" + id);
        if (!record.contains(pointer) || !record.at(pointer).is_object()) continue;
        const json& service = record.at(pointer);
        std::string name = service.value("UserDefinedName", std::string());
        json interface = service.value("Interface", json::object());
        std::string port = interface.value("UserDefinedName", name);
        std::string device = interface.value("DeviceName", std::string());
        bool disabled = service.contains("__INACTIVE__");
        out << "(" << (disabled ? std::string("*") : std::to_string(++position)) << ") " << name
            << "\n(Hardware Port: " << port << ", Device: " << device << ")\n\n";
    }
    return out.str();
}

int orderServices(json& record, const std::string&, const std::vector<std::string>& names) {
    std::vector<std::string> order;
    for (const auto& name : names) {
        auto id = serviceNamed(record, name);
        if (!id) return notAService(name);
        if (std::find(order.begin(), order.end(), *id) == order.end()) order.push_back(*id);
    }
    for (const auto& id : orderedServiceIDs(record)) {
        if (std::find(order.begin(), order.end(), id) == order.end()) order.push_back(id);
    }
    currentNetwork(record)["Global"]["IPv4"]["ServiceOrder"] = order;
    return 0;
}

// -listallnetworkservices: the note, then every service of the current set by name, a disabled
// one marked with an asterisk.
std::string allServices(const json& record) {
    std::string out = "An asterisk (*) denotes that a network service is disabled.\n";
    for (const auto& id : orderedServiceIDs(record)) {
        json::json_pointer pointer = preferencesPointer("/NetworkServices/" + id);
        if (!record.contains(pointer) || !record.at(pointer).is_object()) continue;
        const json& service = record.at(pointer);
        // Appended piece by piece: GCC 12 reports a false overlapping copy for the sum in a
        // Release build.
        if (service.contains("__INACTIVE__")) out += '*';
        out += service.value("UserDefinedName", std::string());
        out += '\n';
    }
    return out;
}

// -getinfo: the IPv4 method's title, the addresses it configured, then IPv6.
std::string serviceInfo(const json& record, const std::string& id) {
    json::json_pointer pointer = preferencesPointer("/NetworkServices/" + id);
    const json service = record.contains(pointer) ? record.at(pointer) : json::object();
    const json v4 = service.value("IPv4", json::object());
    const std::string method = v4.value("ConfigMethod", std::string("DHCP"));
    std::string out = method == "Manual"   ? "Manual Configuration\n"
                      : method == "INFORM" ? "Manually Using DHCP Router Configuration\n"
                                           : "DHCP Configuration\n";
    auto first = [](const json& list) {
        return list.is_array() && !list.empty() && list[0].is_string() ? list[0].get<std::string>()
                                                                       : std::string("none");
    };
    out += "IP address: " + first(v4.value("Addresses", json::array())) + "\n";
    out += "Subnet mask: " + first(v4.value("SubnetMasks", json::array())) + "\n";
    out += "Router: " + v4.value("Router", std::string("none")) + "\n";
    if (method == "DHCP") out += "Client ID: " + v4.value("DHCPClientID", std::string()) + "\n";
    const json v6 = service.value("IPv6", json::object());
    const std::string v6Method = v6.value("ConfigMethod", std::string());
    out += "IPv6: " + (v6Method.empty() ? std::string("Off") : v6Method) + "\n";
    out += "IPv6 IP address: " + first(v6.value("Addresses", json::array())) + "\n";
    out += "IPv6 Router: " + v6.value("Router", std::string("none")) + "\n";
    return out;
}

const std::map<std::string, Command>& commands() {
    static const std::map<std::string, Command> table = {
        {"-listallnetworkservices",
         {"-listallnetworkservices", 0, 0,
          [](json& record, const std::string&, const std::vector<std::string>&) {
              std::cout << allServices(record);
              return 0;
          },
          false}},
        {"-getinfo",
         {"-getinfo <networkservice>", 1, 1,
          [](json& record, const std::string& id, const std::vector<std::string>&) {
              std::cout << serviceInfo(record, id);
              return 0;
          }}},
        {"-listnetworkserviceorder",
         {"-listnetworkserviceorder", 0, 0,
          [](json& record, const std::string&, const std::vector<std::string>&) {
              std::cout << listing(record);
              return 0;
          },
          false}},
        {"-ordernetworkservices",
         {"-ordernetworkservices <service1> <service2> <service3> <...>", 1, 1000, orderServices,
          false}},
        {"-setdhcp",
         {"-setdhcp <networkservice> [clientid]", 1, 2,
          [](json& record, const std::string& id, const std::vector<std::string>& a) {
              json entity{{"ConfigMethod", "DHCP"}};
              if (a.size() > 1) entity["DHCPClientID"] = a[1];
              return setIPv4(record, id, entity);
          }}},
        {"-setmanual",
         {"-setmanual <networkservice> <ip> <subnet> <router>", 4, 4,
          [](json& record, const std::string& id, const std::vector<std::string>& a) {
              if (!isIPv4(a[1]) || !isSubnetMask(a[2]) || !isIPv4(a[3])) return notValid();
              return setIPv4(record, id,
                             json{{"ConfigMethod", "Manual"},
                                  {"Addresses", {a[1]}},
                                  {"SubnetMasks", {a[2]}},
                                  {"Router", a[3]}});
          }}},
        {"-setmanualwithdhcprouter",
         {"-setmanualwithdhcprouter <networkservice> <ip>", 2, 2,
          [](json& record, const std::string& id, const std::vector<std::string>& a) {
              if (!isIPv4(a[1])) return notValid();
              return setIPv4(record, id, json{{"ConfigMethod", "INFORM"}, {"Addresses", {a[1]}}});
          }}},
        {"-setnetworkserviceenabled",
         {"-setnetworkserviceenabled <networkservice> <on off>", 2, 2,
          [](json& record, const std::string& id, const std::vector<std::string>& a) {
              if (a[1] != "on" && a[1] != "off") return notValid();
              json& service = serviceEntity(record, id);
              if (a[1] == "off")
                  service["__INACTIVE__"] = 1;
              else
                  service.erase("__INACTIVE__");
              return 0;
          }}},
        {"-setv6off",
         {"-setv6off <networkservice>", 1, 1,
          [](json& record, const std::string& id, const std::vector<std::string>&) {
              return setIPv6(record, id, json::object());
          }}},
        {"-setv6automatic",
         {"-setv6automatic <networkservice>", 1, 1,
          [](json& record, const std::string& id, const std::vector<std::string>&) {
              return setIPv6(record, id, json{{"ConfigMethod", "Automatic"}});
          }}},
        {"-setv6linklocal",
         {"-setv6LinkLocal <networkservice>", 1, 1,
          [](json& record, const std::string& id, const std::vector<std::string>&) {
              return setIPv6(record, id, json{{"ConfigMethod", "LinkLocal"}});
          }}},
        {"-setv6manual",
         {"-setv6manual <networkservice> <address> <prefixlength> <router>", 4, 4,
          [](json& record, const std::string& id, const std::vector<std::string>& a) {
              const std::string& prefix = a[2];
              const auto prefixLength = prefix.size() <= 3
                                            ? platform::text::decimal<unsigned>(prefix, 128)
                                            : std::nullopt;
              if (!isIPv6(a[1]) || !prefixLength || !isIPv6(a[3])) return notValid();
              return setIPv6(record, id,
                             json{{"ConfigMethod", "Manual"},
                                  {"Addresses", {a[1]}},
                                  {"PrefixLength", {static_cast<int>(*prefixLength)}},
                                  {"Router", a[3]}});
          }}},
    };
    return table;
}

std::map<std::string, NetworksetupCommand>& otherCommands() {
    static auto* table = new std::map<std::string, NetworksetupCommand>;
    return *table;
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

int networksetup(const ToolCall& call) {
    if (call.args.empty()) {
        std::cout << "Usage: networksetup <command> <args>\n";
        return 1;
    }
    // The tool takes its commands in any case ("-setv6LinkLocal", "-setv6linklocal").
    auto found = commands().find(lowered(call.args[0]));
    if (found == commands().end()) {
        if (const auto* other = findNetworksetupCommand(lowered(call.args[0])))
            return (*other)(call.root,
                            std::vector<std::string>(call.args.begin() + 1, call.args.end()));
        std::cout << "** Error: Unknown command " << call.args[0] << ".\n";
        return 1;
    }
    const Command& command = found->second;
    std::vector<std::string> arguments(call.args.begin() + 1, call.args.end());
    if (arguments.size() < command.minArguments || arguments.size() > command.maxArguments) {
        std::cout << "Usage: networksetup " << command.usage << "\n";
        return parametersNotValid;
    }
    auto state = LockedState::take(call.root, facility);
    if (!state || !state->value().is_object()) {
        std::cout << "** Error: Unable to open the network preferences.\n";
        return 1;
    }
    json& record = state->value();
    std::string serviceID;
    if (command.takesService) {
        auto id = serviceNamed(record, arguments[0]);
        if (!id) return notAService(arguments[0]);
        serviceID = *id;
    }
    json before = record;
    int status = command.run(record, serviceID, arguments);
    if (status != 0 || record == before) return status;
    preferencesChanged(record);
    if (auto committed = state->commit(); !committed) {
        std::cout << "** Error: " << committed.error().message << "\n";
        return 1;
    }
    return 0;
}

const ToolRegistration registration("/usr/sbin/networksetup", [](const ToolCall& call) {
    return guarded(
        "** Error", [&] { return networksetup(call); }, std::cout);
});

}  // namespace

NetworksetupCommandRegistration::NetworksetupCommandRegistration(std::string name,
                                                                 NetworksetupCommand run) {
    otherCommands()[std::move(name)] = std::move(run);
}

const NetworksetupCommand* findNetworksetupCommand(const std::string& lowerCaseName) {
    auto found = otherCommands().find(lowerCaseName);
    return found == otherCommands().end() ? nullptr : &found->second;
}

}  // namespace ulvex::sim::sc
