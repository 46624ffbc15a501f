#include "Operations.h"

#include "maintenance/InstalledFiles.h"

namespace ulvex::crash {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> isolateLAN{
    "lan-isolation", "on",       "--interface",    "en0",   "--gateway",
    "192.168.1.1",   "--subnet", "192.168.1.0/24", "--dns", "192.168.1.2"};
const std::string listening = "Listener resumed on";

std::optional<std::string> expect(const CrashMac& mac, const std::vector<std::string>& arguments,
                                  const std::string& out) {
    auto result = mac.ctl(arguments);
    if (result.out == out) return std::nullopt;
    return arguments[0] + " " + arguments[1] + " ended " + std::to_string(result.code) + ": " +
           result.out + result.err;
}

std::optional<std::string> isolated(CrashMac& mac) {
    mac.startDaemon();
    return expect(mac, isolateLAN, "LAN isolation on: done\n");
}

std::optional<std::string> isolatedAndEngaged(CrashMac& mac) {
    if (auto error = isolated(mac)) return error;
    return expect(mac, {"hardkill", "on"},
                  "Hard Kill on: engaged — this Mac is cut off from every network\n");
}

}  // namespace

const std::vector<Operation>& operations() {
    static const std::vector<Operation> all{
        // With LAN isolation in force, so the engage suspends it and the lift puts it back.
        {"Engage", isolated, {"hardkill", "on"}, {}, true},
        {"Lift", isolatedAndEngaged, {"hardkill", "off"}, {}, true},
        // Switched off while the blackout stood: the lift carries that out.
        {"LiftAfterIsolationOff",
         [](CrashMac& mac) -> std::optional<std::string> {
             if (auto error = isolatedAndEngaged(mac)) return error;
             return expect(mac, {"lan-isolation", "off"},
                           "LAN isolation off: recorded — a Hard Kill blackout holds pf; no "
                           "isolation comes back when the blackout is lifted\n");
         },
         {"hardkill", "off"},
         {},
         false,
         true},
        {"LANIsolationOn",
         [](CrashMac& mac) -> std::optional<std::string> {
             mac.startDaemon();
             return std::nullopt;
         },
         isolateLAN,
         {}},
        {"LANIsolationOff", isolated, {"lan-isolation", "off"}, {}},
        // The marker survives a reboot: the next start takes the cut up again (the isolation
        // does not: pf boots with the stock ruleset).
        {"ReapplyAtStart",
         [](CrashMac& mac) -> std::optional<std::string> {
             if (auto error = isolatedAndEngaged(mac)) return error;
             mac.stopDaemon();
             if (mac.mac().sim("reboot").code != 0) return "ulvex-sim reboot failed";
             return std::nullopt;
         },
         {},
         {}},
        {"Uninstall", isolatedAndEngaged, {"uninstall", "--yes"}, maintenance::uninstallPaths()},
    };
    return all;
}

void PrintTo(const Operation& operation, std::ostream* out) {
    *out << operation.name;
}

Begun begin(CrashMac& mac, const Operation& operation) {
    Begun begun;
    if (operation.request.empty()) {
        begun.starts = e2e::countOf(mac.launchdLog(), listening);
        mac.startDaemon(true);
    } else {
        begun.request = mac.startRequest(operation.request);
    }
    return begun;
}

std::optional<std::string> finish(CrashMac& mac, const Operation& operation, Begun& begun) {
    std::optional<std::string> out = "";
    if (operation.request.empty()) {
        if (!mac.daemon()->waitForLog(listening, begun.starts + 1, 30s)) return std::nullopt;
    } else {
        out = mac.finishRequest(begun.request, 30s);
    }
    if (!mac.waitUntilQuiet(30s)) return std::nullopt;
    return out;
}

}  // namespace ulvex::crash
