// Any LAN isolation request, its seven arguments cut from the input at 0x1F and the lists at
// 0x1E, the IPv6 gateway trimmed as the method trims it. The address parsers are stable (what
// they give back parses to itself); and a request that validates renders the same rules, line for
// line and word for word, as a plain request with lists of the same lengths, so no argument can
// add a rule, a line or a word to what is loaded into pf.
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "pf/LANIsolationParams.h"
#include "pf/ListingText.h"
#include "pf/PFRuleBuilder.h"

namespace {

using namespace ulvex;
using fuzz::require;
using pf::LANIsolationParams;

std::vector<std::string> cut(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    for (;;) {
        const auto at = text.find(separator);
        pieces.emplace_back(text.substr(0, at));
        if (at == std::string_view::npos) return pieces;
        text.remove_prefix(at + 1);
    }
}

LANIsolationParams requestOf(std::string_view input) {
    auto fields = cut(input, '\x1f');
    fields.resize(7);
    auto list = [](const std::string& field) {
        return field.empty() ? std::vector<std::string>{} : cut(field, '\x1e');
    };
    LANIsolationParams params{fields[0],    fields[1],       fields[2],      list(fields[3]),
                              std::nullopt, list(fields[5]), list(fields[6])};
    if (auto gateway = pf::trimmedBlanks(fields[4]); !gateway.empty())
        params.gatewayV6 = std::string(gateway);
    return params;
}

// What every piece of a rule looks like when the arguments are plain.
LANIsolationParams plainLike(const LANIsolationParams& params) {
    LANIsolationParams plain{"en0", "10.0.0.1", "10.0.0.0/8", {}, std::nullopt, {}, {}};
    plain.dnsV4.assign(params.dnsV4.size(), "10.0.0.2");
    if (params.gatewayV6) plain.gatewayV6 = "fe80::1";
    plain.subnetsV6.assign(params.subnetsV6.size(), "fd00::/64");
    plain.dnsV6.assign(params.dnsV6.size(), "fd00::53");
    return plain;
}

// Quotes, braces, comment signs and backslashes after the first character.
std::size_t marks(std::string_view line) {
    std::size_t count = 0;
    for (char c : line.substr(1))
        count += std::string_view("\"{}#\\").find(c) != std::string_view::npos;
    return count;
}

void checkParsers(const std::string& text) {
    if (const auto address = pf::PFRuleBuilder::parseIPv4(text)) {
        require(pf::PFRuleBuilder::parseIPv4(pf::PFRuleBuilder::ipv4String(*address)) == address,
                "an IPv4 address prints to text that parses to it");
    }
    if (const auto network = pf::PFRuleBuilder::parseCIDRv4(text)) {
        require(network->prefix >= 0 && network->prefix <= 32, "a prefix is 0 to 32");
        const std::uint32_t host = network->prefix == 32 ? 0 : ~std::uint32_t{0} >> network->prefix;
        require((network->network & host) == 0, "a network has no host bits");
    }
    if (const auto address = pf::PFRuleBuilder::normalizedIPv6(text)) {
        require(pf::PFRuleBuilder::normalizedIPv6(*address) == address, "canonical IPv6 is stable");
    }
    if (const auto network = pf::PFRuleBuilder::normalizedCIDRv6(text)) {
        require(pf::PFRuleBuilder::normalizedCIDRv6(*network) == network,
                "a canonical IPv6 network is stable");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto params = requestOf(fuzz::textOf(data, size));
    for (const auto& text : {params.interface, params.gatewayV4, params.subnetV4})
        checkParsers(text);
    for (const auto* list : {&params.dnsV4, &params.subnetsV6, &params.dnsV6})
        for (const auto& text : *list)
            checkParsers(text);
    if (params.gatewayV6) checkParsers(*params.gatewayV6);

    require(pf::decodedLANIsolationParams(pf::encodedJSON(params)) == params,
            "a request survives the record's JSON object");
    if (!pf::PFRuleBuilder::validate(params)) return 0;

    const std::string rendered = pf::PFRuleBuilder::renderIsolationRules(params);
    const std::string renderedPlain = pf::PFRuleBuilder::renderIsolationRules(plainLike(params));
    const auto rules = pf::listingLines(rendered);
    const auto plain = pf::listingLines(renderedPlain);
    require(rules.size() == plain.size(), "a valid request adds no line");
    for (std::size_t i = 0; i < rules.size(); ++i) {
        require(pf::words(rules[i]).size() == pf::words(plain[i]).size(),
                "a valid request adds no word");
        require(rules[i].starts_with('#') == plain[i].starts_with('#') &&
                    marks(rules[i]) == marks(plain[i]),
                "a valid request adds no quote, brace, comment or escape");
    }
    require(pf::PFRuleBuilder::renderFullRuleset(params).size() > rules.size(),
            "the ruleset renders");
    return 0;
}
