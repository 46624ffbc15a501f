// /sbin/ifconfig of the simulated Mac: bringing an interface up or down and setting its MTU
// within the range its device allows, on the devices of the "sc" record.
#include <iostream>

#include "commands/CommandSupport.h"
#include "core/Registry.h"
#include "core/State.h"
#include "netconfig/Guarded.h"
#include "netconfig/ScRecord.h"

namespace ulvex::sim::sc {
namespace {

int ifconfig(const ToolCall& call) {
    const auto& a = call.args;
    bool updown = a.size() == 2 && (a[1] == "up" || a[1] == "down");
    bool mtu = a.size() == 3 && a[1] == "mtu";
    if (!updown && !mtu) {
        std::cerr << "usage: ifconfig interface up|down\n       ifconfig interface mtu n\n";
        return 1;
    }
    LockedState state(call.root, facility);
    json& interfaces = state.value()[field::interfaces];
    if (state.error() || !interfaces.is_object() || !interfaces.contains(a[0]) ||
        !interfaces[a[0]].is_object()) {
        std::cerr << "ifconfig: interface " << a[0] << " does not exist\n";
        return 1;
    }
    json& device = interfaces[a[0]];
    if (updown) {
        device[field::up] = a[1] == "up";
    } else {
        auto value = intArgument(a[2]);
        if (!value || *value < device.value(field::mtuMin, 0) ||
            *value > device.value(field::mtuMax, 0)) {
            std::cerr << "ifconfig: ioctl (set mtu): Invalid argument\n";
            return 1;
        }
        device[field::mtu] = *value;
    }
    if (auto committed = state.commit(); !committed) {
        std::cerr << "ifconfig: " << committed.error().message << "\n";
        return 1;
    }
    return 0;
}

const ToolRegistration registration("/sbin/ifconfig", [](const ToolCall& call) {
    return guarded("ifconfig", [&] { return ifconfig(call); });
});

}  // namespace
}  // namespace ulvex::sim::sc
