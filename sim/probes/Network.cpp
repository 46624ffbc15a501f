#include "probes/Network.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <random>

#include "core/Registry.h"
#include "core/State.h"

namespace ulvex::sim::net {
namespace {

using nlohmann::json;

constexpr const char* netFacility = "net";

json defaults() {
    return json{{"interfaces", {"lo0", "en0"}},
                {"primaryInterface", "en0"},
                {"addressV4", "192.168.1.20"},
                {"addressV6", "2001:db8:0:1::20"},
                {"linkLocalV6", "fe80::1c:20ff:fe00:20"},
                {"online", true},
                {"rttMillis", {18.402, 3.215, 3.611, 2.948, 3.377}},
                {"pathMTU", 1500},
                {"ttl", 57}};
}

int initNetwork(const std::string& root) {
    auto written = updateState(root, netFacility, [](json& record) {
        if (!record.is_object()) record = defaults();
    });
    if (!written) std::cerr << "ulvex-sim init: " << written.error().message << "\n";
    return written ? 0 : 1;
}

const InitStepRegistration step(12, "net", initNetwork);

bool isLoopback(const pf::Address& address) {
    if (address.family == 4) return address.bytes[0] == 127;
    pf::AddressBytes one{};
    one[15] = 1;
    return address.bytes == one;
}

bool isLinkLocal(const pf::Address& address) {
    return address.family == 6 && address.bytes[0] == 0xfe && (address.bytes[1] & 0xc0) == 0x80;
}

unsigned ephemeralPort() {
    static std::mt19937 generator{std::random_device{}()};
    return 49152 + generator() % 16384;
}

}  // namespace

double Network::rttFor(size_t sequence) const {
    return rttMillis.empty() ? 1.0 : rttMillis[sequence % rttMillis.size()];
}

Network readNetwork(const std::string& root) {
    json record = readState(root, netFacility);
    json base = defaults();
    if (record.is_object()) base.update(record);
    Network network;
    network.interfaces = base["interfaces"].get<std::vector<std::string>>();
    network.primaryInterface = base["primaryInterface"].get<std::string>();
    network.addressV4 = base["addressV4"].get<std::string>();
    network.addressV6 = base["addressV6"].get<std::string>();
    network.linkLocalV6 = base["linkLocalV6"].get<std::string>();
    network.online = base["online"].get<bool>();
    network.rttMillis = base["rttMillis"].get<std::vector<double>>();
    network.pathMTU = base["pathMTU"].get<unsigned>();
    network.ttl = base["ttl"].get<int>();
    return network;
}

Outcome send(const std::string& root, Outbound packet) {
    Outcome outcome;
    Network network = readNetwork(root);
    auto destination = pf::parseAddress(packet.destination);
    if (!destination || destination->prefix != (destination->family == 4 ? 32 : 128)) {
        outcome.failure = "Unknown host";
        return outcome;
    }
    if (!packet.boundInterface.empty() &&
        std::find(network.interfaces.begin(), network.interfaces.end(), packet.boundInterface) ==
            network.interfaces.end()) {
        outcome.failure = "Can't assign requested address";
        return outcome;
    }
    std::string sourceText;
    if (isLoopback(*destination)) {
        outcome.interface = "lo0";
        sourceText = packet.destination;
    } else {
        outcome.interface =
            packet.boundInterface.empty() ? network.primaryInterface : packet.boundInterface;
        if (outcome.interface == "lo0" || !network.online) {
            outcome.failure = "No route to host";
            return outcome;
        }
        sourceText = destination->family == 4    ? network.addressV4
                     : isLinkLocal(*destination) ? network.linkLocalV6
                                                 : network.addressV6;
    }
    auto source = pf::parseAddress(sourceText);
    if (!source || source->family != destination->family) {
        outcome.failure = "No route to host";
        return outcome;
    }
    outcome.source = sourceText;

    pf::Packet offered;
    offered.interface = outcome.interface;
    offered.family = destination->family;
    offered.protocol = packet.protocol;
    offered.source = source->bytes;
    offered.destination = destination->bytes;
    offered.sourcePort = packet.sourcePort != 0 ? packet.sourcePort : ephemeralPort();
    offered.destinationPort = packet.destinationPort;
    offered.icmpType = packet.icmpType;
    offered.bytes = packet.bytes;

    auto state = LockedState::take(root, pf::facility);
    if (!state) {
        outcome.failure = state.error().message;
        return outcome;
    }
    pf::Model model = pf::Model::fromJson(state->value());
    outcome.verdict = model.offer(offered);
    if (!outcome.verdict.skipped) {
        state->value() = model.toJson();
        if (auto committed = state->commit(); !committed)
            std::cerr << "ulvex-sim: could not record the pf state of a packet: "
                      << committed.error().message << "\n";
    }
    if (!outcome.verdict.passed) {
        outcome.blockedByPf = true;
        outcome.failure = "No route to host";  // what sendto answers when pf drops it
        return outcome;
    }
    outcome.sent = true;
    return outcome;
}

}  // namespace ulvex::sim::net
