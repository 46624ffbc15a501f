// /sbin/ifconfig of the simulated Mac: showing an interface, bringing it up or down and setting
// its MTU within the range its device allows, on the devices of the "sc" record. As the real
// tool, a refused MTU is only a warning ("ifconfig: ioctl (set mtu): Invalid argument") and the
// tool still exits 0; an interface that does not exist exits 1.
#include <cstdio>
#include <iostream>

#include "commands/CommandSupport.h"
#include "core/Registry.h"
#include "core/State.h"
#include "netconfig/Guarded.h"
#include "netconfig/ScRecord.h"

namespace ulvex::sim::sc {
namespace {

// ifconfig's status line: the flags as printb shows them, then the MTU.
void show(const std::string& name, const json& device) {
    bool up = device.value(field::up, false);
    bool tunnel = name.rfind("utun", 0) == 0;
    unsigned flags = (up ? 0x1u | 0x40u : 0u) | (tunnel ? 0x10u : 0x2u | 0x20u | 0x800u) | 0x8000u;
    std::string names;
    const char* bits[] = {"UP",      "BROADCAST", "DEBUG",   "LOOPBACK", "POINTOPOINT", "SMART",
                          "RUNNING", "NOARP",     "PROMISC", "ALLMULTI", "OACTIVE",     "SIMPLEX",
                          "LINK0",   "LINK1",     "LINK2",   "MULTICAST"};
    for (unsigned bit = 0; bit < 16; ++bit)
        if (flags & (1u << bit)) {
            if (!names.empty()) names += ',';  // piece by piece, as in Networksetup.cpp
            names += bits[bit];
        }
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", flags);
    std::cout << name << ": flags=" << hex << "<" << names << "> mtu "
              << device.value(field::mtu, 1500) << "\n";
}

int ifconfig(const ToolCall& call) {
    const auto& a = call.args;
    bool showing = a.size() == 1 && !a[0].starts_with("-");
    bool updown = a.size() == 2 && (a[1] == "up" || a[1] == "down");
    bool mtu = a.size() == 3 && a[1] == "mtu";
    if (showing) {
        json record = readState(call.root, facility);
        const json* device = record.is_object() && record[field::interfaces].is_object() &&
                                     record[field::interfaces].contains(a[0])
                                 ? &record[field::interfaces][a[0]]
                                 : nullptr;
        if (device == nullptr || !device->is_object()) {
            std::cerr << "ifconfig: interface " << a[0] << " does not exist\n";
            return 1;
        }
        show(a[0], *device);
        return 0;
    }
    if (!updown && !mtu) {
        std::cerr << "usage: ifconfig interface up|down\n       ifconfig interface mtu n\n";
        return 1;
    }
    auto state = LockedState::take(call.root, facility);
    json* interfaces = state ? &state->value()[field::interfaces] : nullptr;
    if (!interfaces || !interfaces->is_object() || !interfaces->contains(a[0]) ||
        !(*interfaces)[a[0]].is_object()) {
        std::cerr << "ifconfig: interface " << a[0] << " does not exist\n";
        return 1;
    }
    json& device = (*interfaces)[a[0]];
    if (updown) {
        device[field::up] = a[1] == "up";
    } else {
        auto value = intArgument(a[2]);
        if (!value || *value < device.value(field::mtuMin, 0) ||
            *value > device.value(field::mtuMax, 0)) {
            // setifmtu warns and goes on: the status stays 0.
            std::cerr << "ifconfig: ioctl (set mtu): Invalid argument\n";
            return 0;
        }
        device[field::mtu] = *value;
    }
    if (auto committed = state->commit(); !committed) {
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
