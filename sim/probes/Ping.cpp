// /sbin/ping and /sbin/ping6 of the simulated Mac: every echo request is offered to pf; one
// that gets out is answered from the simulated path to its target (round-trip times, path MTU,
// silence). Output in ping's own shape: per-reply "time=… ms" lines, "Request timeout for
// icmp_seq N" (ping only), the "frag needed" report of a hop or the "Message too long" of the
// Mac's own interface for a Don't-Fragment echo that does not fit, the statistics summary, and
// exit status 2 when no reply came back. Options as getopt reads them: they end at the first
// operand; ping's usage errors exit 64 (EX_USAGE) and an unknown host 68 (EX_NOHOST), ping6 exits
// 1 for every error. Both take the time the real ones take: an echo every -i seconds (1), and
// after the last one they wait for its reply -W milliseconds (ping; 10 s without it, and always
// for ping6), or one second once any reply came; ping -t ends the whole run after that many
// seconds.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/MacSettings.h"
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
    std::optional<double> waitMillis;   // ping -W: a reply later than this is not shown
    double intervalSeconds = 1;         // -i
    std::optional<int> timeoutSeconds;  // ping -t: the whole run's limit
    std::string boundInterface;         // ping -b, ping6 -B
    std::string sourceInterface;        // ping6 -I: for multicast and link-local targets only
    std::vector<std::string> hops;      // ping6: operands before the host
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
const Letters pingLetters{"AaCDdfLnoQqRrv", "BbcGghIiKklMmPpSsTtWz"};
const Letters ping6Letters{"CDdfHmNnoqRrtvWw", "aBbcGghIiKklPpSsz"};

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
                        return fail(v6 ? "illegal number of packets -- " + value
                                       : "invalid count of packets to transmit: `" + value + "'");
                } else if (letter == 's') {
                    o.payload = number(letter, value);
                    // ping6 takes no empty echo; ping does.
                    if (v6 && o.payload <= 0) return fail("illegal datalen value -- " + value);
                } else if (letter == 't' && !v6) {
                    o.timeoutSeconds = number(letter, value);
                    if (*o.timeoutSeconds < 1) return fail("invalid timeout: `" + value + "'");
                } else if ((letter == 'b' || letter == 'B') && !v6) {
                    o.boundInterface = value;
                } else if (letter == 'B') {
                    o.boundInterface = value;
                } else if (letter == 'I' && v6) {
                    o.sourceInterface = value;
                } else if (letter == 'a') {
                    o.nodeInformation = true;
                } else if (letter == 'W' || letter == 'i') {
                    std::size_t used = 0;
                    double parsed = std::stod(value, &used);
                    if (used != value.size() || parsed < 0) throw std::invalid_argument(value);
                    if (letter == 'W') o.waitMillis = parsed;
                    if (letter == 'i') o.intervalSeconds = parsed;
                }
            } catch (const std::exception&) {
                if (v6 && letter == 'c') return fail("illegal number of packets -- " + value);
                if (v6 && letter == 's') return fail("illegal datalen value -- " + value);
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
    if (o.payload < 0) return fail("invalid packet size: `" + std::to_string(o.payload) + "'");
    if (o.payload > 65507)
        return fail("packet size too large: " + std::to_string(o.payload) + " > 65507");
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

// What one echo brings back, and when (seconds since ping started).
struct Arrival {
    double at = 0;
    int sequence = 0;
    double rtt = 0;
    bool fragmentationNeeded = false;  // a hop's report instead of a reply
};

int ping(const ToolCall& call, bool v6) {
    const std::string name = v6 ? "ping6" : "ping";
    PingOptions o;
    if (auto parsed = parse(v6, call.args, o); !parsed) {
        const std::string& usageError = parsed.error().message;
        if (!usageError.empty()) std::cerr << name << ": " << usageError << "\n";
        // ping6 refuses a bad value with its message alone; usage is for the rest.
        if (!v6 || usageError.empty() || usageError.starts_with("illegal option") ||
            usageError.starts_with("option requires"))
            std::cerr << (v6 ? ping6Usage : pingUsage);
        return v6 ? 1 : 64;
    }
    Network network = readNetwork(call.root);
    // The bound interface is looked up before the host is resolved (if_nametoindex).
    if (!o.boundInterface.empty() && std::find(network.interfaces.begin(), network.interfaces.end(),
                                               o.boundInterface) == network.interfaces.end()) {
        std::cerr << name << ": bad interface name\n";
        return 1;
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
        if (v6) {
            std::cerr << "ping6: getaddrinfo -- nodename nor servname provided, or not known\n";
            return 1;
        }
        std::cerr << "ping: cannot resolve " << o.target << ": Unknown host\n";
        return 68;
    }
    PingPath path = readPingPath(call.root, network, o.target, target);
    unsigned header = v6 ? 40 : 20;
    unsigned packetBytes = static_cast<unsigned>(o.payload) + 8 + header;
    unsigned identifier = static_cast<unsigned>(::getpid()) & 0xffff;
    int count = o.count < 0 ? 1000 : o.count;
    const double interval = o.intervalSeconds;
    const double waitSeconds = (!v6 && o.waitMillis) ? *o.waitMillis / 1000 : 10;
    const double never = 1e300;
    const double alarmAt = o.timeoutSeconds ? *o.timeoutSeconds : never;
    ToolClock clock(call.root);

    std::vector<double> times;
    std::vector<Arrival> pending;  // in order of arrival
    int transmitted = 0, received = 0, missedMax = 0;
    double slowest = 0;
    bool almostDone = false;
    double endAt = never;
    std::string sourceAddress;
    // The timer of ping's loop: an echo every interval; the tick after the last one sets the
    // final wait. A missing reply is reported on a tick, never for the last echo.
    auto tick = [&](double now) -> std::optional<int> {
        if (transmitted < count) {
            int sequence = transmitted++;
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
            sourceAddress = outcome.source;
            if (sequence == 0) {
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
            }
            const char* sendCall = v6 ? ": sendmsg: " : ": sendto: ";
            double rtt = path.rttFor(static_cast<size_t>(sequence));
            if (o.dontFragment && packetBytes > path.linkMTU) {
                std::cerr << name << sendCall << "Message too long\n";
            } else if (!outcome.sent) {
                std::cerr << name << sendCall << outcome.failure << "\n";
            } else if (path.silent || o.nodeInformation) {
            } else if (o.dontFragment && packetBytes > path.mtu) {
                // A hop answers "fragmentation needed"; ping6 shows such errors only with -v.
                if (!v6 && !o.quiet) pending.push_back({now + rtt / 2000, sequence, rtt, true});
            } else {
                pending.push_back({now + rtt / 1000, sequence, rtt, false});
            }
            std::stable_sort(pending.begin(), pending.end(),
                             [](const Arrival& a, const Arrival& b) { return a.at < b.at; });
        } else if (!almostDone) {
            almostDone = true;
            endAt =
                now + (received > 0 ? std::max(1.0, std::floor(2 * slowest / 1000)) : waitSeconds);
        }
        if (transmitted - received - 1 > missedMax) {
            missedMax = transmitted - received - 1;
            if (!v6 && !o.quiet)
                std::cout << "Request timeout for icmp_seq " << transmitted - 2 << "\n";
        }
        return std::nullopt;
    };
    if (auto failed = tick(0)) return *failed;
    double nextTick = interval;
    while (true) {
        double nextArrival = pending.empty() ? never : pending.front().at;
        double tickAt = almostDone ? never : nextTick;
        double next = std::min({nextArrival, tickAt, endAt, alarmAt});
        std::cout.flush();
        clock.sleepUntil(next);
        if (next == alarmAt || next == endAt) break;
        if (next == nextArrival) {
            Arrival arrival = pending.front();
            pending.erase(pending.begin());
            if (arrival.fragmentationNeeded) {
                printFragmentationNeeded(target, sourceAddress, packetBytes,
                                         identifier + static_cast<unsigned>(arrival.sequence),
                                         path.mtu);
                continue;
            }
            ++received;
            slowest = std::max(slowest, arrival.rtt);
            times.push_back(arrival.rtt);
            // A reply later than -W counts, but is not shown.
            bool late = o.waitMillis && !v6 && arrival.rtt > *o.waitMillis;
            if (!o.quiet && !late) {
                if (v6)
                    std::cout << o.payload + 8 << " bytes from " << target
                              << ", icmp_seq=" << arrival.sequence << " hlim=" << network.ttl
                              << " time=" << format("%.3f", arrival.rtt) << " ms\n";
                else
                    std::cout << o.payload + 8 << " bytes from " << target
                              << ": icmp_seq=" << arrival.sequence << " ttl=" << network.ttl
                              << " time=" << format("%.3f", arrival.rtt) << " ms\n";
            }
            if (received >= count) break;
            continue;
        }
        if (auto failed = tick(next)) return *failed;
        nextTick = next + interval;
    }
    size_t receivedCount = times.size();
    double loss =
        transmitted == 0 ? 0 : 100.0 * static_cast<double>(transmitted - received) / transmitted;
    std::cout << "\n--- " << target << (v6 ? " ping6" : " ping") << " statistics ---\n"
              << transmitted << " packets transmitted, " << receivedCount << " packets received, "
              << format("%.1f", loss) << "% packet loss\n";
    if (receivedCount > 0) {
        double min = times[0], max = times[0], sum = 0, squares = 0;
        for (double t : times) {
            min = std::min(min, t);
            max = std::max(max, t);
            sum += t;
            squares += t * t;
        }
        double avg = sum / static_cast<double>(receivedCount);
        double stddev =
            std::sqrt(std::max(0.0, squares / static_cast<double>(receivedCount) - avg * avg));
        std::cout << "round-trip min/avg/max/" << (v6 ? "std-dev" : "stddev") << " = "
                  << format("%.3f", min) << "/" << format("%.3f", avg) << "/" << format("%.3f", max)
                  << "/" << format("%.3f", stddev) << " ms\n";
    }
    return receivedCount > 0 ? 0 : 2;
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
