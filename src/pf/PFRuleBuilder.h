#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pf/LANIsolationParams.h"
#include "platform/expected.h"

// Pure: every pf ruleset text the helper loads, and the check of a LAN isolation request.
namespace ulvex::pf::PFRuleBuilder {

// The blackout anchor's last line; its presence in a listing is what "blackout loaded" means.
inline constexpr std::string_view hardKillCatchAll = "block drop quick all";

struct IPv4Network {
    std::uint32_t network;
    int prefix;
    bool operator==(const IPv4Network&) const = default;
};

// The first rule broken, or absent when the request may be rendered.
[[nodiscard]] Expected<void, pf::ValidationError> validate(const pf::LANIsolationParams& params);

std::string renderFullRuleset(const pf::LANIsolationParams& params);
// Lines joined by line feeds, no final line feed.
std::string renderIsolationRules(const pf::LANIsolationParams& params);
std::string renderIsolationSuspendedRuleset();
// Built once, on first use.
const std::string& hardKillAnchorRuleset();

// Strict dotted quad; first octet in the high byte.
std::optional<std::uint32_t> parseIPv4(std::string_view text);
// "A.B.C.D/N" with the host bits cleared.
std::optional<IPv4Network> parseCIDRv4(std::string_view text);
std::string ipv4String(std::uint32_t value);
// Canonical lower-case compressed text; a "%zone" suffix is dropped.
std::optional<std::string> normalizedIPv6(std::string_view text);
// Canonical network address with the host bits cleared, "/", the prefix length.
std::optional<std::string> normalizedCIDRv6(std::string_view text);

}  // namespace ulvex::pf::PFRuleBuilder
