// ulvex-sim sc ROOT …: how a test changes the simulated Mac's SystemConfiguration.
//   add-service NAME DEVICE [--id ID] [--hardware H] [--type T]   a service in the current set
//   add-service NAME --type PPP|PPTP|L2TP|IPSec|VPN [--id ID]     one that owns no device
//   remove-service NAME
//   rename-service NAME NEW               the service's name; its hardware port keeps its own
//   refreshable IF yes|no                 whether the configuration daemon refreshes IF
//   refresh-delay IF MS                   how long a refresh of IF takes
//   range IF MIN MAX | range IF unreadable|readable    the MTU range IF's device reports
//   fail commit|apply SCERROR | fail commit|apply off   commits or applies fail with SCERROR
#include <functional>
#include <iostream>

#include "commands/CommandSupport.h"
#include "core/Registry.h"
#include "core/State.h"
#include "netconfig/Guarded.h"
#include "netconfig/ScRecord.h"

namespace ulvex::sim::sc {
namespace {

constexpr const char* usage =
    "sc ROOT add-service NAME DEVICE [--id ID] [--hardware H] [--type T] | "
    "add-service NAME --type PPP|PPTP|L2TP|IPSec|VPN [--id ID] | remove-service NAME | "
    "rename-service NAME NEW | "
    "refreshable IF yes|no | refresh-delay IF MS | range IF MIN MAX|unreadable|readable | "
    "fail commit|apply SCERROR|off";

int usageError() {
    std::cerr << "usage: ulvex-sim " << usage << "\n";
    return 2;
}

// One change of the record; an error message ends the command with status 1.
using Change = std::function<std::optional<std::string>(json& record)>;

// NAME DEVICE [options], or NAME [options] for a service that dials or tunnels.
std::optional<Change> addService(const std::vector<std::string>& a) {
    if (a.empty()) return std::nullopt;
    const bool hasDevice = a.size() > 1 && a[1].rfind("--", 0) != 0;
    std::optional<std::string> device = hasDevice ? std::optional(a[1]) : std::nullopt;
    std::string id = newServiceID(), hardware = "Ethernet", type = "Ethernet";
    bool hardwareGiven = false;
    for (size_t i = hasDevice ? 2 : 1; i < a.size(); i += 2) {
        if (i + 1 >= a.size()) return std::nullopt;
        if (a[i] == "--id") {
            id = a[i + 1];
        } else if (a[i] == "--hardware") {
            hardware = a[i + 1];
            hardwareGiven = true;
        } else if (a[i] == "--type") {
            type = a[i + 1];
        } else {
            return std::nullopt;
        }
    }
    if (!device && (!ownsNoDevice(type) || hardwareGiven)) return std::nullopt;
    return [=](json& record) -> std::optional<std::string> {
        if (serviceNamed(record, a[0])) return "a service named " + a[0] + " exists already";
        sc::addService(record, id, a[0], device, hardware, type);
        preferencesChanged(record);
        return std::nullopt;
    };
}

// A change of one device's entry.
Change deviceChange(const std::string& name, std::function<void(json& device)> change) {
    return [=](json& record) -> std::optional<std::string> {
        json& interfaces = record[field::interfaces];
        if (!interfaces.is_object() || !interfaces.contains(name))
            return "no interface " + name + " on this Mac";
        change(interfaces[name]);
        return std::nullopt;
    };
}

std::optional<Change> parse(const std::vector<std::string>& a) {
    if (a.empty()) return std::nullopt;
    const std::string& verb = a[0];
    std::vector<std::string> rest(a.begin() + 1, a.end());
    if (verb == "add-service") return addService(rest);
    if (verb == "remove-service" && rest.size() == 1) {
        return [name = rest[0]](json& record) -> std::optional<std::string> {
            auto id = serviceNamed(record, name);
            if (!id) return "no service named " + name;
            removeService(record, *id);
            preferencesChanged(record);
            return std::nullopt;
        };
    }
    if (verb == "rename-service" && rest.size() == 2) {
        return [name = rest[0], renamed = rest[1]](json& record) -> std::optional<std::string> {
            auto id = serviceNamed(record, name);
            if (!id) return "no service named " + name;
            serviceEntity(record, *id)["UserDefinedName"] = renamed;
            record[field::dynamicStore]["Setup:/Network/Service/" + *id]["UserDefinedName"] =
                renamed;
            preferencesChanged(record);
            return std::nullopt;
        };
    }
    if (verb == "refreshable" && rest.size() == 2 && (rest[1] == "yes" || rest[1] == "no")) {
        bool on = rest[1] == "yes";
        return deviceChange(rest[0], [on](json& device) { device[field::refreshable] = on; });
    }
    if (verb == "refresh-delay" && rest.size() == 2) {
        auto ms = intArgument(rest[1]);
        if (!ms || *ms < 0) return std::nullopt;
        return deviceChange(rest[0], [ms](json& device) { device[field::refreshDelayMs] = *ms; });
    }
    if (verb == "range" && rest.size() == 2 && (rest[1] == "readable" || rest[1] == "unreadable")) {
        bool readable = rest[1] == "readable";
        return deviceChange(rest[0],
                            [readable](json& device) { device[field::rangeReadable] = readable; });
    }
    if (verb == "range" && rest.size() == 3) {
        auto minimum = intArgument(rest[1]), maximum = intArgument(rest[2]);
        if (!minimum || !maximum) return std::nullopt;
        return deviceChange(rest[0], [=](json& device) {
            device[field::mtuMin] = *minimum;
            device[field::mtuMax] = *maximum;
            device[field::rangeReadable] = true;
        });
    }
    if (verb == "fail" && rest.size() == 2 &&
        (rest[0] == field::commitOperation || rest[0] == field::applyOperation)) {
        auto code = intArgument(rest[1]);
        if (!code && rest[1] != "off") return std::nullopt;
        return [=](json& record) -> std::optional<std::string> {
            json& failures = record[field::failures];
            if (!failures.is_object()) failures = json::object();
            if (code)
                failures[rest[0]] = *code;
            else
                failures.erase(rest[0]);
            return std::nullopt;
        };
    }
    return std::nullopt;
}

int scCommand(const std::vector<std::string>& args) {
    if (args.empty()) return usageError();
    auto root = openRoot("sc", args[0]);
    if (!root) return 1;
    auto change = parse(std::vector<std::string>(args.begin() + 1, args.end()));
    if (!change) return usageError();
    auto state = LockedState::take(*root, facility);
    std::optional<std::string> error;
    if (!state) error = state.error().message;
    if (!error && !state->value().is_object()) error = "the Mac has no SystemConfiguration record";
    if (!error) error = (*change)(state->value());
    if (!error) {
        if (auto committed = state->commit(); !committed) error = committed.error().message;
    }
    if (error) {
        std::cerr << "ulvex-sim sc: " << *error << "\n";
        return 1;
    }
    return 0;
}

const CommandRegistration command("sc", usage, [](const std::vector<std::string>& args) {
    return guarded("ulvex-sim sc", [&] { return scCommand(args); });
});

}  // namespace
}  // namespace ulvex::sim::sc
