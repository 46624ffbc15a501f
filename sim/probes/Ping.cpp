// /sbin/ping and /sbin/ping6 of the simulated Mac: every echo request is offered to pf; one
// that gets out is answered after the simulated network's round-trip time. Output in ping's
// own shape (per-reply "time=… ms" lines, the statistics summary).
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "core/Registry.h"
#include "probes/Network.h"

namespace ulvex::sim::net {
namespace {

struct PingOptions {
    int count = -1;  // -1: until interrupted; the simulated Mac stops after 1000
    int payload = 56;
    bool dontFragment = false;
    bool quiet = false;
    std::string interface;
    std::string target;
};

std::string format(const char* pattern, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, pattern, value);
    return buffer;
}

bool parse(bool v6, const std::vector<std::string>& args, PingOptions& o, std::string& error) {
    const std::string withValue = v6 ? "ciIWsbShmt" : "citWsbSImp";
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') {
            if (!o.target.empty()) {
                error = "too many targets";
                return false;
            }
            o.target = arg;
            continue;
        }
        char letter = arg[1];
        if (withValue.find(letter) != std::string::npos) {
            std::string value =
                arg.size() > 2 ? arg.substr(2) : (i + 1 < args.size() ? args[++i] : "");
            if (value.empty()) {
                error = std::string("option requires an argument -- ") + letter;
                return false;
            }
            try {
                if (letter == 'c')
                    o.count = std::stoi(value);
                else if (letter == 's')
                    o.payload = std::stoi(value);
                else if (letter == 'b' || (v6 && letter == 'I'))
                    o.interface = value;
                else
                    (void)std::stod(value);  // -i, -t, -W: waits the simulated network never needs
            } catch (...) {
                error = "invalid value for -" + std::string(1, letter) + ": " + value;
                return false;
            }
            continue;
        }
        for (size_t j = 1; j < arg.size(); ++j) {
            char flag = arg[j];
            if (flag == 'D')
                o.dontFragment = true;
            else if (flag == 'q')
                o.quiet = true;
            else if (flag != 'n' && flag != 'v' && flag != 'a') {
                error = std::string("illegal option -- ") + flag;
                return false;
            }
        }
    }
    if (o.target.empty() || o.payload < 0 || o.payload > 65507 || o.count == 0) {
        error = "usage";
        return false;
    }
    return true;
}

int ping(const ToolCall& call, bool v6) {
    const std::string name = v6 ? "ping6" : "ping";
    PingOptions o;
    std::string error;
    if (!parse(v6, call.args, o, error)) {
        if (error != "usage") std::cerr << name << ": " << error << "\n";
        std::cerr << "usage: " << name << " [-Dnq] [-b boundif] [-c count] [-i wait] [-s size] "
                  << "[-W waittime] host\n";
        return 64;
    }
    std::string target = o.target;
    if (auto zone = target.find('%'); v6 && zone != std::string::npos) {
        if (o.interface.empty()) o.interface = target.substr(zone + 1);
        target.resize(zone);
    }
    auto parsed = pf::parseAddress(target);
    if (!parsed || parsed->family != (v6 ? 6 : 4) || target.find('/') != std::string::npos) {
        std::cerr << name << ": cannot resolve " << o.target << ": Unknown host\n";
        return 68;
    }
    Network network = readNetwork(call.root);
    unsigned header = v6 ? 40 : 20;
    unsigned packetBytes = static_cast<unsigned>(o.payload) + 8 + header;
    unsigned identifier = static_cast<unsigned>(::getpid()) & 0xffff;
    int count = o.count < 0 ? 1000 : o.count;

    std::vector<double> times;
    bool announced = false;
    for (int sequence = 0; sequence < count; ++sequence) {
        Outbound packet;
        packet.family = v6 ? 6 : 4;
        packet.protocol = v6 ? pf::protoICMP6 : pf::protoICMP;
        packet.destination = target;
        packet.sourcePort = identifier;
        packet.destinationPort = identifier;
        packet.icmpType = v6 ? 128 : 8;
        packet.boundInterface = o.interface;
        packet.bytes = packetBytes;
        Outcome outcome = send(call.root, packet);
        if (!announced) {
            if (outcome.failure == "Can't assign requested address") {
                std::cerr << name << ": bind: Can't assign requested address\n";
                return 68;
            }
            if (v6)
                std::cout << "PING6(" << packetBytes << "=" << header << "+8+" << o.payload
                          << " bytes) " << (outcome.source.empty() ? "::" : outcome.source)
                          << " --> " << target << "\n";
            else
                std::cout << "PING " << target << " (" << target << "): " << o.payload
                          << " data bytes\n";
            announced = true;
        }
        if (!outcome.sent) {
            std::cerr << name << (v6 ? ": sendmsg: " : ": sendto: ") << outcome.failure << "\n";
            if (!o.quiet) std::cout << "Request timeout for icmp_seq " << sequence << "\n";
            continue;
        }
        if (o.dontFragment && packetBytes > network.pathMTU) {
            // too big for the path and not allowed to fragment: no reply comes back
            if (!o.quiet) std::cout << "Request timeout for icmp_seq " << sequence << "\n";
            continue;
        }
        double rtt = network.rttFor(static_cast<size_t>(sequence));
        times.push_back(rtt);
        if (o.quiet) continue;
        if (v6)
            std::cout << o.payload + 8 << " bytes from " << target << ", icmp_seq=" << sequence
                      << " hlim=" << network.ttl << " time=" << format("%.3f", rtt) << " ms\n";
        else
            std::cout << o.payload + 8 << " bytes from " << target << ": icmp_seq=" << sequence
                      << " ttl=" << network.ttl << " time=" << format("%.3f", rtt) << " ms\n";
    }
    size_t received = times.size();
    double loss = 100.0 * static_cast<double>(count - static_cast<int>(received)) / count;
    std::cout << "\n--- " << target << (v6 ? " ping6" : " ping") << " statistics ---\n"
              << count << " packets transmitted, " << received << " packets received, "
              << format("%.1f", loss) << "% packet loss\n";
    if (received > 0) {
        double min = times[0], max = times[0], sum = 0, squares = 0;
        for (double t : times) {
            min = std::min(min, t);
            max = std::max(max, t);
            sum += t;
            squares += t * t;
        }
        double avg = sum / static_cast<double>(received);
        double stddev =
            std::sqrt(std::max(0.0, squares / static_cast<double>(received) - avg * avg));
        std::cout << "round-trip min/avg/max/" << (v6 ? "std-dev" : "stddev") << " = "
                  << format("%.3f", min) << "/" << format("%.3f", avg) << "/" << format("%.3f", max)
                  << "/" << format("%.3f", stddev) << " ms\n";
    }
    return received > 0 ? 0 : 2;
}

int guarded(const ToolCall& call, bool v6) {
    try {
        return ping(call, v6);
    } catch (const std::exception& e) {
        std::cerr << (v6 ? "ping6: " : "ping: ") << e.what() << "\n";
        return 71;
    }
}

const ToolRegistration ping4Tool("/sbin/ping", [](const ToolCall& c) { return guarded(c, false); });
const ToolRegistration ping6Tool("/sbin/ping6", [](const ToolCall& c) { return guarded(c, true); });

}  // namespace
}  // namespace ulvex::sim::net
