// /usr/sbin/ipconfig of the simulated Mac: the interfaces it manages ("getiflist") and starting
// DHCP on one ("set IF DHCP"), on the devices of the "sc" record.
#include <iostream>
#include <string>
#include <vector>

#include "core/Registry.h"
#include "core/State.h"
#include "netconfig/Guarded.h"
#include "netconfig/ScRecord.h"
#include "platform/text.h"

namespace ulvex::sim::sc {
namespace {

int getiflist(const ToolCall& call) {
    json record = readState(call.root, facility);
    std::vector<std::string> names;
    if (record.is_object() && record[field::interfaces].is_object()) {
        for (const auto& [name, device] : record[field::interfaces].items()) {
            if (!device.is_object() || device.value(field::dhcp, false) != true) continue;
            names.push_back(name);
        }
    }
    std::cout << platform::text::joined(names, " ") << "\n";
    return 0;
}

int setDHCP(const ToolCall& call, const std::string& name) {
    auto state = LockedState::take(call.root, facility);
    if (!state || !state->value().is_object()) {
        std::cerr << "ipconfig server not active\n";
        return 1;
    }
    json& device = state->value()[field::interfaces][name];
    if (!device.is_object()) {
        state->value()[field::interfaces].erase(name);
        // ipconfig_status_string of ipconfig_status_no_such_interface_e
        std::cerr << "ipconfig_set " << name << " DHCP failed: interface doesn't exist\n";
        return 1;
    }
    device[field::dhcp] = true;
    if (auto committed = state->commit(); !committed) {
        std::cerr << "ipconfig: " << committed.error().message << "\n";
        return 1;
    }
    return 0;
}

int ipconfig(const ToolCall& call) {
    const auto& a = call.args;
    if (a.size() == 1 && a[0] == "getiflist") return getiflist(call);
    if (a.size() == 3 && a[0] == "set" && a[2] == "DHCP") return setDHCP(call, a[1]);
    std::cerr << "usage: ipconfig <command> <args>\n"
                 "where <command> is one of getiflist, set\n";
    return 1;
}

const ToolRegistration registration("/usr/sbin/ipconfig", [](const ToolCall& call) {
    return guarded("ipconfig", [&] { return ipconfig(call); });
});

}  // namespace
}  // namespace ulvex::sim::sc
