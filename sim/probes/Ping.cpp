// /sbin/ping and /sbin/ping6 of the simulated Mac: every echo request is offered to pf; one
// that gets out is answered from the simulated path to its target (round-trip times, path MTU,
// silence). Output in ping's own shape: per-reply "time=… ms" lines, "Request timeout for
// icmp_seq N" (ping only), the "frag needed" report of a hop or the "Message too long" of the
// Mac's own interface for a Don't-Fragment echo that does not fit, the statistics summary, and
// exit status 2 when no reply came back. Options as getopt reads them: they end at the first
// operand, and a usage error exits 64.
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
    bool nodeInformation = false;  // ping6 -a, -N, -t, -w, -W: a query no simulated host answers
    std::optional<double> waitMillis;  // ping -W: a reply later than this is not shown
    std::string boundInterface;        // ping -b, ping6 -B
    std::string sourceInterface;       // ping6 -I: for multicast and link-local targets only
    std::vector<std::string> hops;     // ping6: operands before the host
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

// The letters each tool takes, as its synopsis lists them; everything else is refused.
struct Letters {
    std::string flags;
    std::string withValue;
};
const Letters pingLetters{"AaCDdfLnoQqRrv", "bcGghIiKklMmPpSsTtWz"};
const Letters ping6Letters{"CDdfHmNnoqtvWw", "aBbcGghIiKklPpSsz"};

int number(char letter, const std::string& value) {
    std::size_t used = 0;
    int parsed = std::stoi(value, &used);
    if (used != value.size()) throw std::invalid_argument(std::string(1, letter));
    return parsed;
}

// getopt as the BSD tools use it: options first (clustered flags, a value attached or in the
// next argument), then the operands; the first operand ends the options, so an option after
// it is an operand too. Fails with a message for the usage error, "" for a bare usage.
[[nodiscard]] Expected<void> parse(bool v6, const std::vector<std::string>& args, PingOptions& o) {
    const Letters& letters = v6 ? ping6Letters : pingLetters;
    size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg.size() < 2 || arg[0] != '-') break;
        if (arg == "--apple-connect" || arg == "--apple-time") continue;
        for (size_t j = 1; j < arg.size(); ++j) {
            char letter = arg[j];
            if (letter != '-' && letters.flags.find(letter) != std::string::npos) {
                if (letter == 'D') o.dontFragment = true;
                if (letter == 'q') o.quiet = true;
                if (v6 && (letter == 'N' || letter == 't' || letter == 'w' || letter == 'W'))
                    o.nodeInformation = true;
                continue;
            }
            if (letter == '-' || letters.withValue.find(letter) == std::string::npos)
                return fail(std::string("illegal option -- ") + letter);
            std::string value;
            if (j + 1 < arg.size())
                value = arg.substr(j + 1);
            else if (i + 1 < args.size())
                value = args[++i];
            else
                return fail(std::string("option requires an argument -- ") + letter);
            try {
                if (letter == 'c') {
                    o.count = number(letter, value);
                    if (o.count <= 0)
                        return fail("invalid count of packets to transmit: `" + value + "'");
                } else if (letter == 's') {
                    o.payload = number(letter, value);
                } else if (letter == 'b' && !v6) {
                    o.boundInterface = value;
                } else if (letter == 'B') {
                    o.boundInterface = value;
                } else if (letter == 'I' && v6) {
                    o.sourceInterface = value;
                } else if (letter == 'a') {
                    o.nodeInformation = true;
                } else if (letter == 'W' || letter == 'i' || letter == 't') {
                    std::size_t used = 0;
                    double parsed = std::stod(value, &used);
                    if (used != value.size() || parsed < 0) throw std::invalid_argument(value);
                    if (letter == 'W') o.waitMillis = parsed;
                }
            } catch (const std::exception&) {
                return fail("invalid value for -" + std::string(1, letter) + ": `" + value + "'");
            }
            break;  // the value took the rest of this argument
        }
    }
    std::vector<std::string> operands(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    // ping takes one host; ping6 takes its hops before the host.
    if (operands.empty() || (!v6 && operands.size() > 1)) return fail("");
    o.target = operands.back();
    operands.pop_back();
    for (const auto& hop : operands) {
        auto parsed = pf::parseAddress(hop);
        if (!parsed || parsed->family != 6 || hop.find('/') != std::string::npos)
            return fail("not an intermediate hop: " + hop);
        o.hops.push_back(hop);
    }
    if (o.payload < 0 || o.payload > 65507)
        return fail("invalid packet size: " + std::to_string(o.payload));
    return {};
}

// The synopses, condensed to the options that take a value.
constexpr const char* pingUsage =
    "usage: ping [-AaCDdfLnoQqRrv] [-b boundif] [-c count] [-G sweepmaxsize] [-g sweepminsize]\n"
    "            [-h sweepincrsize] [-I iface] [-i wait] [-K netservicetype] [-k trafficclass]\n"
    "            [-l preload] [-M mask | time] [-m ttl] [-P policy] [-p pattern] [-S src_addr]\n"
    "            [-s packetsize] [-T ttl] [-t timeout] [-W waittime] [-z tos] host\n";
constexpr const char* ping6Usage =
    "usage: ping6 [-CDdfHmNnoqtvWw] [-a addrtype] [-B boundif] [-b bufsiz] [-c count]\n"
    "             [-G sweep] [-g gateway] [-h hoplimit] [-I interface] [-i wait]\n"
    "             [-K netservicetype] [-k trafficclass] [-l preload] [-P policy] [-p pattern]\n"
    "             [-S sourceaddr] [-s packetsize] [-z tclass] [hops ...] host\n";

bool isLinkLocalOrMulticast(const std::string& address) {
    auto parsed = pf::parseAddress(address);
    if (!parsed || parsed->family != 6) return false;
    const auto& b = parsed->bytes;
    return b[0] == 0xff || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) ||
           (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0);  // site-local too, as the manual says
}

int ping(const ToolCall& call, bool v6) {
    const std::string name = v6 ? "ping6" : "ping";
    PingOptions o;
    if (auto parsed = parse(v6, call.args, o); !parsed) {
        const std::string& usageError = parsed.error().message;
        if (!usageError.empty()) std::cerr << name << ": " << usageError << "\n";
        std::cerr << (v6 ? ping6Usage : pingUsage);
        return 64;
    }
    std::string target = o.target;
    std::string interface = o.boundInterface;
    if (auto zone = target.find('%'); v6 && zone != std::string::npos) {
        if (interface.empty()) interface = target.substr(zone + 1);
        target.resize(zone);
    }
    // -I picks the source only where the address leaves the interface open.
    if (v6 && interface.empty() && !o.sourceInterface.empty() && isLinkLocalOrMulticast(target))
        interface = o.sourceInterface;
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
        packet.boundInterface = interface;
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
        if (path.silent || o.nodeInformation) {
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
