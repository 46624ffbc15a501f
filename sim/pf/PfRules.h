#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/expected.h"

// pf's rule language, as far as the simulated Mac speaks it: the rule forms of the stock
// configuration and of every ruleset the helper loads, parsed, printed the way pfctl lists
// them, and matched against a packet. Anything else is a syntax error.
namespace ulvex::sim::pf {

enum class RuleKind { pass, block, anchor, scrubAnchor, natAnchor, rdrAnchor, dummynetAnchor };

inline bool isAnchorCall(RuleKind kind) {
    return kind != RuleKind::pass && kind != RuleKind::block;
}

using AddressBytes = std::array<std::uint8_t, 16>;  // IPv4 in the first four bytes

struct Address {
    bool any = true;
    bool negate = false;
    int family = 0;        // 4 or 6 unless any
    AddressBytes bytes{};  // host bits cleared, as pfctl masks them
    int prefix = 0;
    bool contains(int family, const AddressBytes& address) const;
    // A zero address with a zero mask is pf's "any", however it was written ("0.0.0.0/0").
    bool matchesEverything() const { return any || prefix == 0; }
    std::string text() const;
};

std::optional<Address> parseAddress(std::string_view text);  // "1.2.3.4", "fe80::/10", …
std::string addressText(int family, const AddressBytes& bytes);
// "tcp", "udp", "icmp", "ipv6-icmp", or the number as pf lists an unnamed protocol.
std::string protocolText(int protocol);

enum Protocol : int { protoAny = -1, protoICMP = 1, protoTCP = 6, protoUDP = 17, protoICMP6 = 58 };

// One outbound (or inbound) packet offered to pf.
struct Packet {
    std::string direction = "out";
    std::string interface;
    int family = 4;
    int protocol = protoTCP;
    AddressBytes source{};
    AddressBytes destination{};
    unsigned sourcePort = 0;  // the echo identifier for ICMP
    unsigned destinationPort = 0;
    int icmpType = -1;
    unsigned bytes = 64;
};

struct Rule {
    RuleKind kind = RuleKind::pass;
    std::string blockAction;  // "drop" or "return"; a plain block takes the block-policy
    std::string direction;    // "", "in", "out"
    bool log = false;
    bool quick = false;
    std::string interface;
    int family = 0;  // 0 any, 4 inet, 6 inet6
    int protocol = protoAny;
    Address from;
    Address to;
    std::optional<unsigned> fromPort;
    std::optional<unsigned> toPort;
    int icmpType = -1;
    std::string flags;  // as written; empty for pf's default
    std::string state;  // "", "keep", "no", "modulate", "synproxy"
    std::string label;
    std::string anchor;  // the called anchor, as written, for the anchor kinds

    bool keepsState() const { return kind == RuleKind::pass && state != "no"; }
    // Direction, interface, family, protocol, addresses, ports and ICMP type; an anchor call is
    // entered only for the packets its own criteria match.
    bool criteriaMatch(const Packet& packet) const;
    bool matches(const Packet& packet) const;
    // The rule as pfctl lists it, e.g. "pass quick on lo0 all no state", ports by the names of
    // the Mac's "/etc/services".
    std::string text() const;
    // The same with ports as numbers: how the machine state keeps it, whatever the Mac's
    // "/etc/services" holds when it is read back.
    std::string storedText() const;

  private:
    std::string render(bool portNames) const;
};

struct LoadAnchor {
    std::string anchor;
    std::string file;
};

struct Ruleset {
    std::string blockPolicy = "drop";  // "set block-policy"
    std::vector<Rule> rules;
    std::vector<std::string> skip;  // "set skip on …"
    bool setsSkip = false;
    std::vector<LoadAnchor> loads;
};

// Parses a whole ruleset file. On failure the error reads like pfctl's: "SOURCE:LINE: syntax
// error" or a more specific reason.
[[nodiscard]] Expected<Ruleset> parseRuleset(std::string_view text, std::string_view source);

// One rule line as listed by text() or storedText(); used to read rules back from the machine
// state.
std::optional<Rule> parseRule(std::string_view line);

}  // namespace ulvex::sim::pf
