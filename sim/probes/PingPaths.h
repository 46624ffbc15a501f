#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/expected.h"
#include "probes/Network.h"

// What the simulated network answers one ping target: its round-trip times, its path MTU and
// whether it answers at all. Kept per target in the "net" record ("paths"), set with
// `ulvex-sim net ROOT TARGET …`; a target without an entry gets the network's own values.
namespace ulvex::sim::net {

struct PingPath {
    std::vector<double> rttMillis;  // reply i takes rttMillis[i % size]
    unsigned mtu = 1500;            // largest packet that crosses the path unfragmented
    bool silent = false;            // echoes go out, nothing comes back
    unsigned linkMTU = 1500;        // largest packet the Mac's own interface sends
    double rttFor(std::size_t sequence) const;
};

// The path to `target` as given to ping, else to `address` (the target without its zone).
PingPath readPingPath(const std::string& root, const Network& network, const std::string& target,
                      const std::string& address);

struct PingPathChange {
    std::optional<std::vector<double>> rttMillis;
    std::optional<unsigned> mtu;
    std::optional<bool> silent;
    bool reset = false;  // forget what was set before
};

// Changes the target's entry and returns it; or why it could not.
[[nodiscard]] Expected<void> changePingPath(const std::string& root, const std::string& target,
                                            const PingPathChange& change, nlohmann::json& entry);

}  // namespace ulvex::sim::net
