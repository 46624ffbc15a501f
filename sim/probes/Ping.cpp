// /sbin/ping and /sbin/ping6 of the simulated Mac: every echo request is offered to pf; one
// that gets out is answered from the simulated path to its target (round-trip times, path MTU,
// silence). Output in ping's own shape: per-reply "time=… ms" lines, "Request timeout for
// icmp_seq N" (ping only), the "frag needed" report of a hop or the "Message too long" of the
// Mac's own interface for a Don't-Fragment echo that does not fit, the statistics summary, and
// exit status 2 when no reply came back.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/Registry.h"
#include "probes/Network.h"
#include "probes/PingPaths.h"

namespace ulvex::sim::net {
namespace {

struct PingOptions {
    int count = -1;  // -1: until interrupted; the simulated Mac stops after 1000
    int payload = 56;
    bool dontFragment = false;
    bool quiet = false;
    std::optional<double> waitMillis;  // -W: a reply later than this is not shown
    std::string interface;
    std::string target;
};

std::string format(const char* pattern, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, pattern, value);
    return buffer;
}

// The report of a hop that cannot forward a Don't-Fragment echo: ICMP "fragmentation needed"
// (56 bytes: its own headers and the start of the echo), and the echo's IP header it quotes.
void printFragmentationNeeded(const std::string& target, const std::string& source,
                              unsigned packetBytes, unsigned id, unsigned mtu) {
    auto parsedSource = pf::parseAddress(source);
    auto parsedTarget = pf::parseAddress(target);
    unsigned words[10] = {0x4500, packetBytes & 0xffff, id & 0xffff, 0x4000, 0x4001, 0, 0, 0, 0, 0};
    if (parsedSource && parsedTarget) {
        const auto& s = parsedSource->bytes;
        const auto& d = parsedTarget->bytes;
        words[6] = (s[0] << 8) | s[1];
        words[7] = (s[2] << 8) | s[3];
        words[8] = (d[0] << 8) | d[1];
        words[9] = (d[2] << 8) | d[3];
    }
    unsigned long sum = 0;
    for (unsigned word : words)
        sum += word;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    char line[160];
    std::snprintf(line, sizeof line,
                  " %1x  %1x  %02x %04x %04x   %1x %04x  %02x  %02x %04lx %s  %s \n", 4u, 5u, 0u,
                  packetBytes & 0xffff, id & 0xffff, 2u, 0u, 0x40u, 1u, ~sum & 0xffff,
                  source.c_str(), target.c_str());
    std::cout << "56 bytes from " << target << ": frag needed and DF set (MTU " << mtu << ")\n"
              << "Vr HL TOS  Len   ID Flg  off TTL Pro  cks      Src      Dst\n"
              << line;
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
                else if (letter == 'W')
                    o.waitMillis = std::stod(value);
                else
                    (void)std::stod(value);  // -i, -t: waits the simulated network never needs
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
    PingPath path = readPingPath(call.root, network, o.target, target);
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
        // ping reports a missing reply when it sends the next echo, so never for the last one;
        // ping6 does not report it at all.
        auto missed = [&] {
            if (!v6 && !o.quiet && sequence + 1 < count)
                std::cout << "Request timeout for icmp_seq " << sequence << "\n";
        };
        const char* sendCall = v6 ? ": sendmsg: " : ": sendto: ";
        if (o.dontFragment && packetBytes > path.linkMTU) {
            std::cerr << name << sendCall << "Message too long\n";
            missed();
            continue;
        }
        if (!outcome.sent) {
            std::cerr << name << sendCall << outcome.failure << "\n";
            missed();
            continue;
        }
        if (path.silent) {
            missed();
            continue;
        }
        if (o.dontFragment && packetBytes > path.mtu) {
            // A hop answers "fragmentation needed"; ping6 shows such errors only with -v.
            if (!v6 && !o.quiet)
                printFragmentationNeeded(target, outcome.source, packetBytes, identifier + sequence,
                                         path.mtu);
            missed();
            continue;
        }
        double rtt = path.rttFor(static_cast<size_t>(sequence));
        if (o.waitMillis && rtt > *o.waitMillis) {
            // Too late to be shown; it still counts unless ping had already stopped waiting.
            if (sequence + 1 < count) times.push_back(rtt);
            continue;
        }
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
