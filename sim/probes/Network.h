#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pf/PfModel.h"

// The simulated network around the Mac ("net" record): its interfaces and addresses, whether
// it is online, the round-trip times replies come back with and the path MTU. Probes and
// `ulvex-sim traffic` offer their packets to pf here; nothing is ever sent anywhere.
namespace ulvex::sim::net {

struct Network {
    std::vector<std::string> interfaces;
    std::string primaryInterface;
    std::string addressV4;
    std::string addressV6;
    std::string linkLocalV6;
    bool online = true;
    std::vector<double> rttMillis;  // reply i takes rttMillis[i % size]
    unsigned pathMTU = 1500;
    int ttl = 57;
    double rttFor(size_t sequence) const;
};

Network readNetwork(const std::string& root);

struct Outbound {
    int family = 4;
    int protocol = pf::protoTCP;
    std::string destination;
    unsigned destinationPort = 0;
    unsigned sourcePort = 0;  // the echo identifier for ICMP; 0 picks an ephemeral one
    int icmpType = -1;
    std::string boundInterface;  // empty: the route's interface
    unsigned bytes = 64;
};

struct Outcome {
    bool sent = false;    // pf let it out and the network has a route for it
    std::string failure;  // why not, for the tool's own message ("No route to host", …)
    bool blockedByPf = false;
    std::string interface;
    std::string source;
    pf::Verdict verdict;
};

// Offers one packet to pf (under the pf lock: counters and states change).
[[nodiscard]] Outcome send(const std::string& root, Outbound packet);

}  // namespace ulvex::sim::net
