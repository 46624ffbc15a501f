#include "pf/PFRuleBuilder.h"

#include <array>
#include <vector>

#include "pf/StatePaths.h"
#include "platform/inet.h"
#include "platform/text.h"
#include "service/InterfaceName.h"

namespace ulvex::pf::PFRuleBuilder {
namespace {

using pf::LANIsolationParams;
using pf::ValidationError;

std::vector<std::string_view> splitKeepingEmpty(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (;;) {
        auto at = text.find(separator);
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
    return pieces;
}

std::uint32_t maskFor(int prefix) {
    return prefix == 0 ? 0u : ~std::uint32_t{0} << (32 - prefix);
}

std::string_view withoutZone(std::string_view text) {
    return text.substr(0, text.find('%'));
}

// The zone has been dropped by the caller, so the platform sees a bare address.
std::optional<platform::inet::IPv6Bytes> ipv6Address(std::string_view bareText) {
    auto address = platform::inet::parseIPv6(bareText);
    if (!address) return std::nullopt;
    return address->bytes;
}

std::string subnetTextV4(const LANIsolationParams& params) {
    if (auto cidr = parseCIDRv4(params.subnetV4)) {
        return ipv4String(cidr->network) + "/" + std::to_string(cidr->prefix);
    }
    return params.subnetV4;
}

std::vector<std::string> renderIPv4Rules(const LANIsolationParams& params,
                                         const std::string& iface) {
    const std::string on = "pass quick on " + iface;
    const std::string subnet = subnetTextV4(params);
    const std::string& gateway = params.gatewayV4;
    std::vector<std::string> lines = {
        "# --- ULVEX LAN isolation (IPv4) ---",
        "# interface=" + iface + " gateway=" + gateway + " subnet=" + subnet,
        "# Keep DHCP (broadcast — can't be pinned to the gateway).",
        on + " proto udp from any port 68 to any port 67",
        on + " proto udp from any port 67 to any port 68",
        "# Gateway reachable both ways (internet path + DNS-via-router).",
        on + " inet from " + gateway + " to any",
        on + " inet from any to " + gateway,
    };
    std::vector<std::string> resolvers;
    for (const auto& entry : params.dnsV4) {
        if (auto address = parseIPv4(entry)) resolvers.push_back(ipv4String(*address));
    }
    if (!resolvers.empty())
        lines.push_back("# In-subnet resolvers (e.g. Pi-hole) — keep DNS alive.");
    for (const auto& resolver : resolvers) {
        lines.push_back(on + " inet from " + resolver + " to any");
        lines.push_back(on + " inet from any to " + resolver);
    }
    lines.push_back("# Block INTRA-LAN only (both endpoints local). Silent drop.");
    lines.push_back("block drop quick on " + iface + " inet from " + subnet + " to " + subnet);
    return lines;
}

std::vector<std::string> renderIPv6Rules(const LANIsolationParams& params,
                                         const std::string& iface) {
    const std::string on = "pass quick on " + iface + " inet6";
    std::vector<std::string> lines = {
        "",
        "# --- ULVEX LAN isolation (IPv6) ---",
        "# DHCPv6 (can't be pinned to the gateway).",
        on + " proto udp from any port 546 to any port 547",
        on + " proto udp from any port 547 to any port 546",
        "# NDP / Router Advertisement — without these the v6 stack dies.",
        on + " proto ipv6-icmp icmp6-type { 133, 134, 135, 136, 137 }",
    };
    if (params.gatewayV6) {
        if (auto gateway = normalizedIPv6(*params.gatewayV6)) {
            lines.push_back("# v6 gateway (link-local) both ways.");
            lines.push_back(on + " from " + *gateway + " to any");
            lines.push_back(on + " from any to " + *gateway);
        }
    }
    std::vector<std::string> resolvers;
    for (const auto& entry : params.dnsV6) {
        if (auto address = normalizedIPv6(entry)) resolvers.push_back(*address);
    }
    if (!resolvers.empty()) {
        lines.push_back("# In-prefix resolvers — keep v6 DNS alive (load-bearing).");
    }
    for (const auto& resolver : resolvers) {
        lines.push_back(on + " from " + resolver + " to any");
        lines.push_back(on + " from any to " + resolver);
    }
    lines.push_back("# Block INTRA-LAN v6 per prefix (both endpoints local).");
    for (const auto& entry : params.subnetsV6) {
        std::string prefix = normalizedCIDRv6(entry).value_or(entry);
        lines.push_back("block drop quick on " + iface + " inet6 from " + prefix + " to " + prefix);
    }
    lines.push_back("block drop quick on " + iface + " inet6 from fe80::/10 to fe80::/10");
    return lines;
}

// Twelve lines, the last one without its line feed.
const std::string takeOverHeader =
    "#\n"
    "# ULVEX pf take-over ruleset — generated, transient.\n"
    "# Loaded via `pfctl -f -` while ULVEX is enforcing (LAN isolation or\n"
    "# Hard Kill); the stock /etc/pf.conf is reloaded on disengage.\n"
    "# Do not edit by hand.\n"
    "#\n"
    "set skip on lo0\n"
    "\n"
    "scrub-anchor \"com.apple/*\"\n"
    "nat-anchor \"com.apple/*\"\n"
    "rdr-anchor \"com.apple/*\"\n"
    "dummynet-anchor \"com.apple/*\"";

// Apple's anchors, the blackout anchor among them, are evaluated here.
const std::string anchorTail =
    "anchor \"com.apple/*\"\n"
    "load anchor \"com.apple\" from \"/etc/pf.anchors/com.apple\"";

}  // namespace

std::optional<std::uint32_t> parseIPv4(std::string_view text) {
    auto pieces = splitKeepingEmpty(text, '.');
    if (pieces.size() != 4) return std::nullopt;
    std::uint32_t address = 0;
    for (auto piece : pieces) {
        if (piece.size() > 3) return std::nullopt;
        auto octet = platform::text::decimal<unsigned>(piece, 255);
        if (!octet) return std::nullopt;
        address = (address << 8) | *octet;
    }
    return address;
}

std::optional<IPv4Network> parseCIDRv4(std::string_view text) {
    auto pieces = splitKeepingEmpty(text, '/');
    if (pieces.size() != 2) return std::nullopt;
    auto address = parseIPv4(pieces[0]);
    auto prefix = platform::text::decimal<unsigned>(pieces[1], 32);
    if (!address || !prefix) return std::nullopt;
    int n = static_cast<int>(*prefix);
    return IPv4Network{*address & maskFor(n), n};
}

std::string ipv4String(std::uint32_t value) {
    return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 0xff) + "." +
           std::to_string((value >> 8) & 0xff) + "." + std::to_string(value & 0xff);
}

std::optional<std::string> normalizedIPv6(std::string_view text) {
    auto address = ipv6Address(withoutZone(text));
    if (!address) return std::nullopt;
    return platform::inet::formatIPv6(*address);
}

std::optional<std::string> normalizedCIDRv6(std::string_view text) {
    auto pieces = splitKeepingEmpty(text, '/');
    if (pieces.size() != 2) return std::nullopt;
    auto prefix = platform::text::decimal<unsigned>(pieces[1], 128);
    if (!prefix) return std::nullopt;
    auto address = ipv6Address(withoutZone(pieces[0]));
    if (!address) return std::nullopt;
    const int n = static_cast<int>(*prefix);
    for (int i = 0; i < 16; ++i) {
        int r = n - 8 * i;
        auto& byte = (*address)[static_cast<std::size_t>(i)];
        if (r <= 0) {
            byte = 0;
        } else if (r < 8) {
            byte = static_cast<std::uint8_t>(byte & (0xff << (8 - r)));
        }
    }
    return platform::inet::formatIPv6(*address) + "/" + std::to_string(n);
}

Expected<void, ValidationError> validate(const LANIsolationParams& params) {
    if (!service::isValidInterfaceName(params.interface)) {
        return failWith(ValidationError::invalidInterface(params.interface));
    }
    auto gateway = parseIPv4(params.gatewayV4);
    if (!gateway) return failWith(ValidationError::invalidGatewayV4(params.gatewayV4));
    auto subnet = parseCIDRv4(params.subnetV4);
    if (!subnet) return failWith(ValidationError::invalidSubnetV4(params.subnetV4));
    if ((*gateway & maskFor(subnet->prefix)) != subnet->network) {
        return failWith(ValidationError::gatewayNotInSubnet(params.gatewayV4, params.subnetV4));
    }
    for (const auto& entry : params.dnsV4) {
        if (!parseIPv4(entry)) return failWith(ValidationError::invalidDNSV4(entry));
    }
    if (params.gatewayV6 && !ipv6Address(withoutZone(*params.gatewayV6))) {
        return failWith(ValidationError::invalidGatewayV6(*params.gatewayV6));
    }
    for (const auto& entry : params.subnetsV6) {
        if (!normalizedCIDRv6(entry)) return failWith(ValidationError::invalidSubnetV6(entry));
    }
    for (const auto& entry : params.dnsV6) {
        if (!ipv6Address(withoutZone(entry))) return failWith(ValidationError::invalidDNSV6(entry));
    }
    return {};
}

std::string renderIsolationRules(const LANIsolationParams& params) {
    auto lines = renderIPv4Rules(params, params.interface);
    if (params.gatewayV6 || !params.subnetsV6.empty() || !params.dnsV6.empty()) {
        auto v6 = renderIPv6Rules(params, params.interface);
        lines.insert(lines.end(), v6.begin(), v6.end());
    }
    return platform::text::joined(lines, "\n");
}

std::string renderFullRuleset(const LANIsolationParams& params) {
    return takeOverHeader + "\n\n" + renderIsolationRules(params) + "\n\n" + anchorTail + "\n";
}

std::string renderIsolationSuspendedRuleset() {
    return takeOverHeader +
           "\n"
           "\n"
           "# --- LAN isolation SUSPENDED while Hard Kill is engaged ---\n"
           "# Its pass rules would be evaluated before the anchor that\n"
           "# carries the blackout, and `quick` makes the first match final.\n"
           "\n" +
           anchorTail + "\n";
}

const std::string& hardKillAnchorRuleset() {
    static const std::string ruleset = "# ULVEX Hard Kill — loaded into " + pf::blackoutAnchor +
                                       ", transient.\n"
                                       "# The main ruleset is NOT touched; this is added and "
                                       "removed.\n"
                                       "pass quick on lo0 all no state\n" +
                                       std::string(hardKillCatchAll) + "\n";
    return ruleset;
}

}  // namespace ulvex::pf::PFRuleBuilder
