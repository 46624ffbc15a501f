// /usr/bin/nc of the simulated Mac, as far as probes use it: "-z" connects (TCP, or UDP with
// "-u") to HOST PORT. The connection attempt is offered to pf; every simulated host answers. A
// TCP connect that pf drops is retried by the kernel until nc gives up: after -G seconds, else
// -w, else the system's own connect timeout (75 s).
#include <iostream>
#include <string>
#include <vector>

#include "core/MacSettings.h"
#include "core/Registry.h"
#include "platform/text.h"
#include "probes/Network.h"

namespace ulvex::sim::net {
namespace {

std::optional<unsigned> portNumber(const std::string& text) {
    if (text == "https") return 443;
    if (text == "http") return 80;
    if (text == "domain") return 53;
    if (text.size() > 5) return std::nullopt;
    auto value = platform::text::decimal<unsigned>(text, 65535);
    if (value == 0u) return std::nullopt;
    return value;
}

int nc(const ToolCall& call) {
    bool udp = false, verbose = false;
    std::optional<unsigned> connectTimeout, idleTimeout;
    std::vector<std::string> operands;
    const std::string withValue = "GwspI";
    for (size_t i = 0; i < call.args.size(); ++i) {
        const std::string& arg = call.args[i];
        if (arg.size() < 2 || arg[0] != '-') {
            operands.push_back(arg);
            continue;
        }
        for (size_t j = 1; j < arg.size(); ++j) {
            char letter = arg[j];
            if (withValue.find(letter) != std::string::npos) {
                std::string value;
                if (j + 1 < arg.size()) {
                    value = arg.substr(j + 1);
                } else if (++i < call.args.size()) {
                    value = call.args[i];
                } else {
                    std::cerr << "nc: option requires an argument -- " << letter << "\n";
                    return 1;
                }
                if (letter == 'G' || letter == 'w') {
                    auto seconds = platform::text::decimal<unsigned>(value, 100000);
                    if (!seconds) {
                        std::cerr << "nc: timeout invalid: " << value << "\n";
                        return 1;
                    }
                    (letter == 'G' ? connectTimeout : idleTimeout) = *seconds;
                }
                break;
            }
            if (letter == 'u')
                udp = true;
            else if (letter == 'v')
                verbose = true;
            else if (letter != 'z' && letter != 'n' && letter != '4' && letter != '6') {
                std::cerr << "nc: illegal option -- " << letter << "\n";
                return 1;
            }
        }
    }
    if (operands.size() != 2) {
        std::cerr << "usage: nc [-uvz] [-G conntimeout] [-w timeout] hostname port\n";
        return 1;
    }
    auto port = portNumber(operands[1]);
    auto address = pf::parseAddress(operands[0]);
    if (!port || !address) {
        std::cerr << "nc: getaddrinfo: nodename nor servname provided, or not known\n";
        return 1;
    }
    Outbound packet;
    packet.family = address->family;
    packet.protocol = udp ? pf::protoUDP : pf::protoTCP;
    packet.destination = operands[0];
    packet.destinationPort = *port;
    packet.bytes = udp ? 29 : 64;
    Outcome outcome = send(call.root, packet);
    const char* protocol = udp ? "udp" : "tcp";
    if (!outcome.sent && outcome.blockedByPf && !udp) {
        ToolClock clock(call.root);
        clock.sleepUntil(connectTimeout.value_or(idleTimeout.value_or(75)));
    }
    if (!outcome.sent) {
        if (verbose)
            std::cerr << "nc: connectx to " << operands[0] << " port " << *port << " (" << protocol
                      << ") failed: "
                      << (outcome.blockedByPf ? "Operation timed out" : outcome.failure) << "\n";
        return 1;
    }
    if (verbose)
        std::cerr << "Connection to " << operands[0] << " port " << *port << " [" << protocol
                  << "/*] succeeded!\n";
    return 0;
}

const ToolRegistration tool("/usr/bin/nc", [](const ToolCall& call) {
    try {
        return nc(call);
    } catch (const std::exception& e) {
        std::cerr << "nc: " << e.what() << "\n";
        return 1;
    }
});

}  // namespace
}  // namespace ulvex::sim::net
