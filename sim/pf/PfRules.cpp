#include "pf/PfRules.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

#include "pf/Services.h"
#include "platform/text.h"

namespace ulvex::sim::pf {
namespace {

struct Token {
    std::string text;
    bool quoted = false;
    bool is(std::string_view word) const { return !quoted && text == word; }
};

using Tokens = std::vector<Token>;

bool isSeparatorChar(char c) {
    return c == '{' || c == '}' || c == ',' || c == '!' || c == '=' || c == '(' || c == ')' ||
           c == '<' || c == '>';
}

// Splits one logical line into words, quoted strings and punctuation.
std::optional<Tokens> tokenize(std::string_view line) {
    Tokens tokens;
    size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
        } else if (c == '"') {
            size_t end = line.find('"', i + 1);
            if (end == std::string_view::npos) return std::nullopt;
            tokens.push_back({std::string(line.substr(i + 1, end - i - 1)), true});
            i = end + 1;
        } else if (isSeparatorChar(c)) {
            tokens.push_back({std::string(1, c), false});
            ++i;
        } else {
            size_t start = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' &&
                   line[i] != '"' && !isSeparatorChar(line[i]))
                ++i;
            tokens.push_back({std::string(line.substr(start, i - start)), false});
        }
    }
    return tokens;
}

// pfctl expands every "{ a, b }" list into one rule per element.
std::optional<std::vector<Tokens>> expandLists(const Tokens& tokens) {
    std::vector<std::vector<Token>> slots;
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i].is("}")) return std::nullopt;
        if (!tokens[i].is("{")) {
            slots.push_back({tokens[i]});
            continue;
        }
        std::vector<Token> items;
        size_t j = i + 1;
        for (; j < tokens.size() && !tokens[j].is("}"); ++j) {
            if (tokens[j].is(",")) continue;
            if (tokens[j].is("{")) return std::nullopt;
            items.push_back(tokens[j]);
        }
        if (j == tokens.size() || items.empty()) return std::nullopt;
        slots.push_back(items);
        i = j;
    }
    std::vector<Tokens> out{{}};
    for (const auto& slot : slots) {
        if (out.size() * slot.size() > 4096) return std::nullopt;
        std::vector<Tokens> next;
        for (const auto& prefix : out) {
            for (const auto& item : slot) {
                auto line = prefix;
                line.push_back(item);
                next.push_back(std::move(line));
            }
        }
        out = std::move(next);
    }
    return out;
}

bool validInterfaceName(const std::string& name) {
    if (name.empty() || name.size() > 15) return false;
    if (!std::isalpha(static_cast<unsigned char>(name[0]))) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

std::optional<unsigned> parseNumber(const std::string& text, unsigned max) {
    if (text.size() > 10) return std::nullopt;
    return platform::text::decimal<unsigned>(text, max);
}

// pfctl looks a port name up as a TCP service, then as a UDP one, then reads it as a number.
std::optional<unsigned> parsePort(const std::string& text) {
    const auto& services = Services::system();
    if (auto port = services.port(text, "tcp")) return port;
    if (auto port = services.port(text, "udp")) return port;
    auto value = parseNumber(text, 65535);
    if (!value || *value == 0) return std::nullopt;
    return value;
}

struct IcmpTypeName {
    int family;
    int type;
    const char* name;
};
constexpr IcmpTypeName icmpTypeNames[] = {
    {4, 0, "echorep"},      {4, 3, "unreach"},      {4, 5, "redir"},       {4, 8, "echoreq"},
    {4, 11, "timex"},       {6, 1, "unreach"},      {6, 2, "toobig"},      {6, 3, "timex"},
    {6, 128, "echoreq"},    {6, 129, "echorep"},    {6, 133, "routersol"}, {6, 134, "routeradv"},
    {6, 135, "neighbrsol"}, {6, 136, "neighbradv"}, {6, 137, "redir"},
};

std::optional<int> parseIcmpType(int family, const std::string& text) {
    for (const auto& entry : icmpTypeNames)
        if (entry.family == family && text == entry.name) return entry.type;
    auto value = parseNumber(text, 255);
    if (!value) return std::nullopt;
    return static_cast<int>(*value);
}

std::string icmpTypeText(int family, int type) {
    for (const auto& entry : icmpTypeNames)
        if (entry.family == family && entry.type == type) return entry.name;
    return std::to_string(type);
}

std::optional<int> parseProtocol(const std::string& text) {
    if (text == "tcp") return protoTCP;
    if (text == "udp") return protoUDP;
    if (text == "icmp") return protoICMP;
    if (text == "ipv6-icmp" || text == "icmp6") return protoICMP6;
    auto value = parseNumber(text, 255);
    if (!value) return std::nullopt;
    return static_cast<int>(*value);
}

bool validAnchorReference(const std::string& name) {
    if (name.empty() || name.size() > 1024) return false;
    for (char c : name)
        if (c == ' ' || c == '\t' || static_cast<unsigned char>(c) < 0x21) return false;
    return name.find("//") == std::string::npos;
}

class Cursor {
  public:
    explicit Cursor(const Tokens& tokens) : tokens_(tokens) {}
    bool done() const { return at_ >= tokens_.size(); }
    bool take(std::string_view word) {
        if (!done() && tokens_[at_].is(word)) {
            ++at_;
            return true;
        }
        return false;
    }
    const Token* next() { return done() ? nullptr : &tokens_[at_++]; }
    const Token* peek() const { return done() ? nullptr : &tokens_[at_]; }

  private:
    const Tokens& tokens_;
    size_t at_ = 0;
};

bool parseHost(Cursor& cursor, Address& address, std::optional<unsigned>& port) {
    bool negate = cursor.take("!");
    const Token* word = cursor.next();
    if (word == nullptr || word->quoted) return false;
    if (word->text == "any") {
        if (negate) return false;
        address = Address{};
    } else {
        auto parsed = parseAddress(word->text);
        if (!parsed) return false;
        address = *parsed;
        address.negate = negate;
    }
    if (cursor.take("port")) {
        cursor.take("=");
        const Token* value = cursor.next();
        if (value == nullptr || value->quoted) return false;
        port = parsePort(value->text);
        if (!port) return false;
    }
    return true;
}

// What a filter rule and an anchor call share: direction, interface, family, protocol and the
// hosts. An anchor call takes no "log" or "quick".
[[nodiscard]] Expected<void> parseScope(Cursor& cursor, Rule& rule, bool anchorCall) {
    if (cursor.take("in"))
        rule.direction = "in";
    else if (cursor.take("out"))
        rule.direction = "out";
    if (!anchorCall) {
        rule.log = cursor.take("log");
        rule.quick = cursor.take("quick");
    }
    if (cursor.take("on")) {
        const Token* name = cursor.next();
        if (name == nullptr || !validInterfaceName(name->text)) return fail("syntax error");
        rule.interface = name->text;
    }
    if (cursor.take("inet"))
        rule.family = 4;
    else if (cursor.take("inet6"))
        rule.family = 6;
    if (cursor.take("proto")) {
        const Token* name = cursor.next();
        if (name == nullptr || name->quoted) return fail("syntax error");
        auto protocol = parseProtocol(name->text);
        if (!protocol) return fail("unknown protocol " + name->text);
        rule.protocol = *protocol;
    }
    if (!cursor.take("all")) {
        if (cursor.take("from") && !parseHost(cursor, rule.from, rule.fromPort))
            return fail("syntax error");
        if (cursor.take("to") && !parseHost(cursor, rule.to, rule.toPort))
            return fail("syntax error");
    }
    return {};
}

// Ports, address families and ICMP protocols that cannot go together, as pfctl refuses them.
[[nodiscard]] Expected<void> checkConsistency(Rule& rule) {
    if ((rule.fromPort || rule.toPort) && rule.protocol != protoTCP && rule.protocol != protoUDP)
        return fail("port only applies to tcp/udp");
    int hostFamily = 0;
    for (const Address* address : {&rule.from, &rule.to}) {
        if (address->any) continue;
        if (hostFamily != 0 && hostFamily != address->family)
            return fail("address family mismatch");
        hostFamily = address->family;
    }
    if (hostFamily != 0) {
        if (rule.family != 0 && rule.family != hostFamily)
            return fail("no routable address with matching address family found");
        rule.family = hostFamily;
    }
    if (rule.protocol == protoICMP && rule.family == 6)
        return fail("icmp is not an inet6 protocol");
    if (rule.protocol == protoICMP6 && rule.family == 4)
        return fail("ipv6-icmp is not an inet protocol");
    return {};
}

[[nodiscard]] Expected<void> parseFilterRule(Cursor& cursor, Rule& rule) {
    const Token* action = cursor.next();
    rule.kind = action->text == "pass" ? RuleKind::pass : RuleKind::block;
    if (rule.kind == RuleKind::block) {
        // rule.blockAction holds the ruleset's block-policy unless the rule says otherwise
        if (cursor.take("drop"))
            rule.blockAction = "drop";
        else if (cursor.take("return"))
            rule.blockAction = "return";
    } else {
        rule.blockAction.clear();
    }
    if (auto done = parseScope(cursor, rule, false); !done) return done;
    while (!cursor.done()) {
        if (cursor.take("flags")) {
            const Token* flags = cursor.next();
            if (flags == nullptr || flags->quoted) return fail("syntax error");
            rule.flags = flags->text;
        } else if (cursor.peek() != nullptr &&
                   (cursor.peek()->is("icmp-type") || cursor.peek()->is("icmp6-type"))) {
            bool v6 = cursor.next()->text == "icmp6-type";
            const Token* type = cursor.next();
            if (type == nullptr || type->quoted) return fail("syntax error");
            if (rule.protocol != (v6 ? protoICMP6 : protoICMP))
                return fail(v6 ? "icmp6-type only allowed with proto ipv6-icmp"
                               : "icmp-type only allowed with proto icmp");
            auto value = parseIcmpType(v6 ? 6 : 4, type->text);
            if (!value) return fail("unknown icmp type " + type->text);
            rule.icmpType = *value;
        } else if (cursor.take("keep") || cursor.take("modulate") || cursor.take("synproxy") ||
                   cursor.take("no")) {
            return fail("syntax error");  // a second state option
        } else if (cursor.take("label")) {
            const Token* label = cursor.next();
            if (label == nullptr || !label->quoted) return fail("syntax error");
            rule.label = label->text;
        } else {
            return fail("syntax error");
        }
    }
    return {};
}

[[nodiscard]] Expected<void> parseFilter(const Tokens& tokens, Rule& rule) {
    // The state option ("keep state", "no state", …) is a two-word phrase: lift it out first.
    Tokens head = tokens;
    for (size_t i = 0; i + 1 < head.size(); ++i) {
        const auto& word = head[i];
        if ((word.is("keep") || word.is("no") || word.is("modulate") || word.is("synproxy")) &&
            head[i + 1].is("state")) {
            rule.state = word.text;
            Tokens rest(head.begin() + static_cast<long>(i) + 2, head.end());
            head.resize(i);
            head.insert(head.end(), rest.begin(), rest.end());
            break;
        }
    }
    Cursor cursor(head);
    if (auto done = parseFilterRule(cursor, rule); !done) return done;
    if (!cursor.done()) return fail("syntax error");
    return checkConsistency(rule);
}

[[nodiscard]] Expected<void> parseAnchorCall(const Tokens& tokens, Rule& rule) {
    const std::string& keyword = tokens[0].text;
    if (keyword == "anchor")
        rule.kind = RuleKind::anchor;
    else if (keyword == "scrub-anchor")
        rule.kind = RuleKind::scrubAnchor;
    else if (keyword == "nat-anchor")
        rule.kind = RuleKind::natAnchor;
    else if (keyword == "rdr-anchor")
        rule.kind = RuleKind::rdrAnchor;
    else
        rule.kind = RuleKind::dummynetAnchor;
    if (tokens.size() < 2 || !validAnchorReference(tokens[1].text)) return fail("syntax error");
    rule.anchor = tokens[1].text;
    Tokens rest(tokens.begin() + 2, tokens.end());
    Cursor cursor(rest);
    if (auto done = parseScope(cursor, rule, true); !done) return done;
    if (rule.kind == RuleKind::scrubAnchor && cursor.take("fragment") && !cursor.take("reassemble"))
        return fail("syntax error");
    if (!cursor.done()) return fail("syntax error");
    return checkConsistency(rule);
}

// One expanded line. Returns the error text, if any.
[[nodiscard]] Expected<void> parseLine(const Tokens& tokens, Ruleset& out) {
    const Token& first = tokens[0];
    if (first.is("set") && tokens.size() == 3 && tokens[1].is("block-policy") &&
        (tokens[2].is("drop") || tokens[2].is("return"))) {
        out.blockPolicy = tokens[2].text;
        return {};
    }
    if (first.is("set")) {
        if (tokens.size() >= 4 && tokens[1].is("skip") && tokens[2].is("on")) {
            for (size_t i = 3; i < tokens.size(); ++i) {
                if (!validInterfaceName(tokens[i].text)) return fail("syntax error");
                if (std::find(out.skip.begin(), out.skip.end(), tokens[i].text) == out.skip.end())
                    out.skip.push_back(tokens[i].text);
            }
            out.setsSkip = true;
            return {};
        }
        if (tokens.size() == 3 && (tokens[1].is("optimization") || tokens[1].is("loginterface") ||
                                   tokens[1].is("state-policy") || tokens[1].is("debug")))
            return {};
        return fail("syntax error");
    }
    if (first.is("load")) {
        if (tokens.size() == 5 && tokens[1].is("anchor") && validAnchorReference(tokens[2].text) &&
            tokens[3].is("from") && tokens[4].quoted && !tokens[4].text.empty()) {
            out.loads.push_back({tokens[2].text, tokens[4].text});
            return {};
        }
        return fail("syntax error");
    }
    Rule rule;
    rule.blockAction = out.blockPolicy;
    Expected<void> parsed;
    if (first.is("pass") || first.is("block")) {
        parsed = parseFilter(tokens, rule);
    } else if (first.is("anchor") || first.is("scrub-anchor") || first.is("nat-anchor") ||
               first.is("rdr-anchor") || first.is("dummynet-anchor")) {
        parsed = parseAnchorCall(tokens, rule);
    } else {
        parsed = fail("syntax error");
    }
    if (!parsed) return parsed;
    out.rules.push_back(std::move(rule));
    return {};
}

// Comments end at the line's end, but not inside a quoted string.
std::string_view withoutComment(std::string_view line) {
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"') quoted = !quoted;
        if (line[i] == '#' && !quoted) return line.substr(0, i);
    }
    return line;
}

}  // namespace

std::string protocolText(int protocol) {
    switch (protocol) {
        case protoTCP:
            return "tcp";
        case protoUDP:
            return "udp";
        case protoICMP:
            return "icmp";
        case protoICMP6:
            return "ipv6-icmp";
        default:
            return std::to_string(protocol);
    }
}

bool Address::contains(int addressFamily, const AddressBytes& address) const {
    if (any) return true;
    bool inside = addressFamily == family;
    if (inside) {
        int bits = prefix;
        for (size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
            std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
            if ((address[i] & mask) != (bytes[i] & mask)) {
                inside = false;
                break;
            }
        }
    }
    return inside != negate;
}

std::string addressText(int family, const AddressBytes& bytes) {
    char buffer[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family == 4 ? AF_INET : AF_INET6, bytes.data(), buffer, sizeof buffer);
    return buffer;
}

std::string Address::text() const {
    std::string out = negate ? "! " : "";
    if (matchesEverything()) return out + "any";
    out += addressText(family, bytes);
    if (prefix != (family == 4 ? 32 : 128)) out += "/" + std::to_string(prefix);
    return out;
}

std::optional<Address> parseAddress(std::string_view text) {
    std::string host(text);
    std::optional<unsigned> prefix;
    if (auto slash = host.find('/'); slash != std::string::npos) {
        prefix = parseNumber(host.substr(slash + 1), 128);
        if (!prefix) return std::nullopt;
        host.resize(slash);
    }
    Address address;
    address.any = false;
    if (::inet_pton(AF_INET, host.c_str(), address.bytes.data()) == 1) {
        address.family = 4;
        if (prefix && *prefix > 32) return std::nullopt;
        address.prefix = prefix ? static_cast<int>(*prefix) : 32;
    } else if (host.find(':') != std::string::npos &&
               ::inet_pton(AF_INET6, host.c_str(), address.bytes.data()) == 1) {
        address.family = 6;
        address.prefix = prefix ? static_cast<int>(*prefix) : 128;
    } else {
        return std::nullopt;
    }
    // pfctl masks off the bits the prefix never compares: "10.1.2.3/8" is 10.0.0.0/8.
    int bits = address.prefix;
    for (auto& byte : address.bytes) {
        byte = bits >= 8 ? byte
                         : static_cast<std::uint8_t>(bits <= 0 ? 0 : byte & (0xff << (8 - bits)));
        bits -= 8;
    }
    return address;
}

bool Rule::matches(const Packet& packet) const {
    return !isAnchorCall(kind) && criteriaMatch(packet);
}

bool Rule::criteriaMatch(const Packet& packet) const {
    if (!direction.empty() && direction != packet.direction) return false;
    if (!interface.empty() && interface != packet.interface) return false;
    if (family != 0 && family != packet.family) return false;
    if (protocol != protoAny && protocol != packet.protocol) return false;
    if (!from.contains(packet.family, packet.source)) return false;
    if (!to.contains(packet.family, packet.destination)) return false;
    if (fromPort && *fromPort != packet.sourcePort) return false;
    if (toPort && *toPort != packet.destinationPort) return false;
    if (icmpType >= 0 && icmpType != packet.icmpType) return false;
    return true;
}

std::string Rule::text() const {
    return render(true);
}

std::string Rule::storedText() const {
    return render(false);
}

// pfctl's rule printer for the forms the simulated Mac speaks: the action (an anchor call by its
// keyword and name), direction, log, quick, interface, family, protocol, the hosts ("all" when
// neither side narrows anything), then for pass rules the TCP flags, the ICMP type and the
// state option; an anchor call prints no flags and no state, a scrub its fragment handling.
std::string Rule::render(bool portNames) const {
    std::string out;
    switch (kind) {
        case RuleKind::anchor:
            out = "anchor \"" + anchor + "\"";
            break;
        case RuleKind::scrubAnchor:
            out = "scrub-anchor \"" + anchor + "\"";
            break;
        case RuleKind::natAnchor:
            out = "nat-anchor \"" + anchor + "\"";
            break;
        case RuleKind::rdrAnchor:
            out = "rdr-anchor \"" + anchor + "\"";
            break;
        case RuleKind::dummynetAnchor:
            out = "dummynet-anchor \"" + anchor + "\"";
            break;
        case RuleKind::pass:
            out = "pass";
            break;
        case RuleKind::block:
            out = "block " + (blockAction.empty() ? std::string("drop") : blockAction);
            break;
    }
    if (!direction.empty()) out += " " + direction;
    if (log) out += " log";
    if (quick) out += " quick";
    if (!interface.empty()) out += " on " + interface;
    if (family == 4) out += " inet";
    if (family == 6) out += " inet6";
    if (protocol != protoAny) out += " proto " + protocolText(protocol);
    // getservbyport with "tcp" for TCP rules and "udp" for every other
    auto port = [&](unsigned number) {
        std::optional<std::string> name;
        if (portNames) name = Services::system().name(number, protocol == protoTCP ? "tcp" : "udp");
        return " port = " + name.value_or(std::to_string(number));
    };
    bool everywhere = from.matchesEverything() && !from.negate && to.matchesEverything() &&
                      !to.negate && !fromPort && !toPort;
    if (everywhere) {
        out += " all";
    } else {
        out += " from " + from.text();
        if (fromPort) out += port(*fromPort);
        out += " to " + to.text();
        if (toPort) out += port(*toPort);
    }
    if (isAnchorCall(kind)) {
        if (kind == RuleKind::scrubAnchor) out += " fragment reassemble";
        return out;
    }
    bool tcpLike = protocol == protoAny || protocol == protoTCP;
    if (!flags.empty())
        out += " flags " + flags;
    else if (keepsState() && tcpLike)
        out += " flags S/SA";
    if (icmpType >= 0) {
        out += protocol == protoICMP6 ? " icmp6-type " : " icmp-type ";
        out += icmpTypeText(protocol == protoICMP6 ? 6 : 4, icmpType);
    }
    if (kind == RuleKind::pass) {
        if (state.empty() || state == "keep")
            out += " keep state";
        else
            out += " " + state + " state";
    } else if (!state.empty() && state != "no") {
        out += " " + state + " state";
    }
    if (!label.empty()) out += " label \"" + label + "\"";
    return out;
}

Expected<Ruleset> parseRuleset(std::string_view text, std::string_view source) {
    Ruleset out;
    size_t lineNumber = 0;
    size_t start = 0;
    std::string logical;
    size_t logicalStart = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        ++lineNumber;
        start = end + 1;
        if (logical.empty()) logicalStart = lineNumber;
        std::string_view content = withoutComment(line);
        while (!content.empty() &&
               (content.back() == '\r' || content.back() == ' ' || content.back() == '\t'))
            content.remove_suffix(1);
        if (!content.empty() && content.back() == '\\') {
            logical.append(content.substr(0, content.size() - 1));
            logical.push_back(' ');
            if (end < text.size()) continue;
        } else {
            logical.append(content);
        }
        std::string whole = std::move(logical);
        logical.clear();
        auto failure = [&](const std::string& why) {
            return ulvex::fail(std::string(source) + ":" + std::to_string(logicalStart) + ": " +
                               why);
        };
        auto tokens = tokenize(whole);
        if (!tokens) return failure("syntax error");
        if (tokens->empty()) {
            if (end >= text.size()) break;
            continue;
        }
        auto expanded = expandLists(*tokens);
        if (!expanded) return failure("syntax error");
        for (const auto& one : *expanded) {
            if (auto parsed = parseLine(one, out); !parsed) return failure(parsed.error().message);
        }
        if (end >= text.size()) break;
    }
    return out;
}

std::optional<Rule> parseRule(std::string_view line) {
    auto parsed = parseRuleset(line, "rule");
    if (!parsed || parsed->rules.size() != 1) return std::nullopt;
    return parsed->rules.front();
}

}  // namespace ulvex::sim::pf
