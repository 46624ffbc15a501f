// ulvex-sim traffic ROOT [--to ADDR] [--proto tcp|udp|icmp|icmp6] [--port N] [--src-port N]
//                        [--interface IF]
// Offers one outbound packet to pf; exit 0 when it got out, 1 when pf dropped it or the Mac
// has no route for it. Says on stdout what decided.
#include <iostream>

#include "commands/CommandSupport.h"
#include "core/Registry.h"
#include "probes/Network.h"

namespace ulvex::sim {
namespace {

int trafficCommand(const std::vector<std::string>& args) {
    constexpr const char* usage =
        "usage: ulvex-sim traffic ROOT [--to ADDR] [--proto tcp|udp|icmp|icmp6] [--port N] "
        "[--src-port N] [--interface IF]\n";
    if (args.empty()) {
        std::cerr << usage;
        return 2;
    }
    auto root = openRoot("traffic", args[0]);
    if (!root) return 1;
    std::string to = "1.1.1.1", proto, interface;
    unsigned port = 443, sourcePort = 0;
    for (size_t i = 1; i < args.size(); ++i) {
        if (i + 1 >= args.size()) {
            std::cerr << usage;
            return 2;
        }
        const std::string& option = args[i];
        const std::string& value = args[++i];
        try {
            if (option == "--to")
                to = value;
            else if (option == "--proto")
                proto = value;
            else if (option == "--interface")
                interface = value;
            else if (option == "--port")
                port = platform::text::decimal<unsigned>(value).value();
            else if (option == "--src-port")
                sourcePort = platform::text::decimal<unsigned>(value).value();
            else
                throw std::invalid_argument(option);
        } catch (...) {
            std::cerr << usage;
            return 2;
        }
    }
    bool v6 = to.find(':') != std::string::npos;
    if (proto.empty()) proto = "tcp";
    net::Outbound packet;
    packet.family = v6 ? 6 : 4;
    packet.destination = to;
    packet.boundInterface = interface;
    packet.sourcePort = sourcePort;
    if (proto == "tcp" || proto == "udp") {
        packet.protocol = proto == "tcp" ? pf::protoTCP : pf::protoUDP;
        packet.destinationPort = port;
    } else if (proto == "icmp" || proto == "icmp6") {
        packet.protocol = proto == "icmp" ? pf::protoICMP : pf::protoICMP6;
        packet.icmpType = proto == "icmp" ? 8 : 128;
        if (packet.sourcePort == 0) packet.sourcePort = 4242;
        packet.destinationPort = packet.sourcePort;
        packet.bytes = v6 ? 104 : 84;
    } else {
        std::cerr << usage;
        return 2;
    }
    auto outcome = net::send(*root, packet);
    std::string where =
        outcome.verdict.anchor.empty() ? "main ruleset" : "anchor " + outcome.verdict.anchor;
    if (outcome.sent) {
        if (outcome.verdict.skipped)
            std::cout << "passed: pf does not filter it\n";
        else if (outcome.verdict.byState)
            std::cout << "passed: an existing state\n";
        else if (outcome.verdict.ruleText.empty())
            std::cout << "passed: no rule matched\n";
        else
            std::cout << "passed: " << outcome.verdict.ruleText << " (" << where << ")\n";
        return 0;
    }
    if (outcome.blockedByPf)
        std::cout << "blocked: " << outcome.verdict.ruleText << " (" << where << ")\n";
    else
        std::cout << "not sent: " << outcome.failure << "\n";
    return 1;
}

const CommandRegistration command(
    "traffic", "traffic ROOT [--to ADDR] [--proto P] [--port N]  offer one packet to pf",
    trafficCommand);

}  // namespace
}  // namespace ulvex::sim
