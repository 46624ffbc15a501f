#include "pf/Services.h"

#include <iostream>

#include "core/Registry.h"
#include "platform/fs.h"
#include "platform/text.h"

namespace ulvex::sim::pf {
namespace {

// The services the simulated Mac's tools and rulesets name, by their registered names.
constexpr const char* stockServices = R"(#
# services -- network services by name, port and protocol.
#
# NAME             PORT/PROTOCOL   ALIASES
#
ssh                 22/udp
ssh                 22/tcp
domain              53/udp
domain              53/tcp
bootps              67/udp         # DHCP and BOOTP server
bootps              67/tcp
bootpc              68/udp         # DHCP and BOOTP client
bootpc              68/tcp
http                80/udp         www www-http
http                80/tcp         www www-http
ntp                123/udp
ntp                123/tcp
https              443/udp
https              443/tcp
isakmp             500/udp
isakmp             500/tcp
dhcpv6-client      546/udp
dhcpv6-client      546/tcp
dhcpv6-server      547/udp
dhcpv6-server      547/tcp
ipsec-msft        4500/udp         # IPsec NAT traversal
ipsec-msft        4500/tcp
)";

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

std::optional<unsigned> portNumber(std::string_view text) {
    if (text.size() > 5) return std::nullopt;
    return platform::text::decimal<unsigned>(text, 65535);
}

int installServices(const std::string&) {
    if (auto written = platform::fs::writeAtomic("/etc/services", stockServices, 0644); !written) {
        std::cerr << "ulvex-sim init: " << written.error().message << "\n";
        return 1;
    }
    return 0;
}

// Before pf, whose rulesets may name ports.
const InitStepRegistration step(5, "services", installServices);

}  // namespace

Services Services::parse(std::string_view text) {
    Services services;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        line = line.substr(0, line.find('#'));
        auto words = fields(line);
        if (words.size() < 2) continue;
        auto slash = words[1].find('/');
        if (slash == std::string_view::npos) continue;
        auto port = portNumber(words[1].substr(0, slash));
        if (!port) continue;
        Entry entry{{}, *port, std::string(words[1].substr(slash + 1))};
        entry.names.emplace_back(words[0]);
        for (std::size_t i = 2; i < words.size(); ++i)
            entry.names.emplace_back(words[i]);
        services.entries_.push_back(std::move(entry));
    }
    return services;
}

const Services& Services::system() {
    static const Services services = parse(platform::fs::readFile("/etc/services").value_or(""));
    return services;
}

std::optional<unsigned> Services::port(std::string_view name, std::string_view protocol) const {
    for (const auto& entry : entries_) {
        if (entry.protocol != protocol) continue;
        for (const auto& candidate : entry.names)
            if (candidate == name) return entry.port;
    }
    return std::nullopt;
}

std::optional<std::string> Services::name(unsigned port, std::string_view protocol) const {
    for (const auto& entry : entries_)
        if (entry.port == port && entry.protocol == protocol) return entry.names.front();
    return std::nullopt;
}

}  // namespace ulvex::sim::pf
