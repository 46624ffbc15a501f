#include "pf/HardKillProof.h"

#include "pf/ListingText.h"
#include "platform/text.h"

namespace ulvex::pf::HardKillProof {
namespace {

using pf::listingLines;
using pf::trimmedBlanks;
using pf::words;

bool isPassingRule(std::string_view line) {
    if (line != "pass" && !line.starts_with("pass ")) return false;
    for (auto word : words(line)) {
        if (word == "quick") return true;
    }
    return false;
}

bool isAnchorCall(std::string_view line) {
    return line.starts_with("anchor ");
}

bool isAppleCall(std::string_view line, std::string_view wildcard) {
    return isAnchorCall(line) &&
           line.find("\"" + std::string(wildcard) + "\"") != std::string_view::npos;
}

}  // namespace

std::string_view rawValue(OwnRulesetShape shape) {
    return shape == OwnRulesetShape::isolationSuspended ? "isolationSuspended" : "isolation";
}

std::optional<OwnRulesetShape> ownRulesetShape(std::string_view rawValue) {
    if (rawValue == "isolation") return OwnRulesetShape::isolation;
    if (rawValue == "isolationSuspended") return OwnRulesetShape::isolationSuspended;
    return std::nullopt;
}

std::string normalisedDump(std::string_view listing) {
    std::vector<std::string_view> lines;
    for (;;) {
        auto at = listing.find('\n');
        lines.push_back(trimmedBlanks(listing.substr(0, at)));
        if (at == std::string_view::npos) break;
        listing.remove_prefix(at + 1);
    }
    std::size_t first = 0, last = lines.size();
    while (first < last && lines[first].empty())
        ++first;
    while (last > first && lines[last - 1].empty())
        --last;
    std::string text;
    for (std::size_t i = first; i < last; ++i) {
        if (i > first) text += '\n';
        text += lines[i];
    }
    return text;
}

std::vector<std::string> siblingAnchorNames(std::string_view inAnchorList, std::string_view ours) {
    std::vector<std::string_view> components;
    for (auto rest = ours;;) {
        auto at = rest.find('/');
        if (auto piece = rest.substr(0, at); !piece.empty()) components.push_back(piece);
        if (at == std::string_view::npos) break;
        rest.remove_prefix(at + 1);
    }
    std::string parent;
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        if (i > 0) parent += '/';
        parent += components[i];
    }
    const std::string_view ownLeaf =
        ours.substr(ours.rfind('/') == std::string_view::npos ? 0 : ours.rfind('/') + 1);

    std::vector<std::string> names;
    for (auto line : listingLines(inAnchorList)) {
        if (line.starts_with('#')) continue;
        if (line.find_first_of(" \t") != std::string_view::npos) continue;
        auto slash = line.rfind('/');
        auto leaf = slash == std::string_view::npos ? line : line.substr(slash + 1);
        if (leaf == ownLeaf) continue;
        if (slash != std::string_view::npos || parent.empty()) {
            names.emplace_back(line);
        } else {
            names.push_back(parent + "/" + std::string(line));
        }
    }
    return names;
}

std::vector<std::string> preemptingPasses(std::string_view inMainRuleset, bool stopAtAppleCall,
                                          std::string_view appleWildcard) {
    std::vector<std::string> passes;
    for (auto line : listingLines(inMainRuleset)) {
        if (stopAtAppleCall && isAppleCall(line, appleWildcard)) break;
        if (isPassingRule(line)) passes.emplace_back(line);
    }
    return passes;
}

std::vector<std::string> unreadableCallsBeforeOurs(std::string_view inMainRuleset,
                                                   std::string_view appleWildcard) {
    std::vector<std::string> calls;
    for (auto line : listingLines(inMainRuleset)) {
        if (!isAnchorCall(line)) continue;
        if (isAppleCall(line, appleWildcard)) break;
        calls.emplace_back(line);
    }
    return calls;
}

std::optional<std::string> bypassReason(
    bool mainRulesetReadable, std::string_view mainRuleset,
    const std::optional<std::vector<std::string>>& siblingPasses) {
    static constexpr std::string_view wildcard = "com.apple/*";
    if (!mainRulesetReadable) {
        return "the current pf ruleset could not be read, so ULVEX cannot tell whether another "
               "rule would let traffic past the blackout";
    }
    if (auto passes = preemptingPasses(mainRuleset, true, wildcard); !passes.empty()) {
        return "another pf rule passes traffic before ULVEX's blackout is reached, so the cut "
               "would not be complete: " +
               platform::text::joined(passes, "; ");
    }
    if (auto calls = unreadableCallsBeforeOurs(mainRuleset, wildcard); !calls.empty()) {
        return "another firewall's rules are evaluated before ULVEX's and cannot be read from "
               "here, so the cut cannot be shown to be complete: " +
               platform::text::joined(calls, "; ");
    }
    if (!siblingPasses) {
        return "the anchors that sit beside ULVEX's under Apple's own rules could not be read, so "
               "nothing ahead of the blackout can be ruled out";
    }
    if (!siblingPasses->empty()) {
        return "a rule in another anchor under Apple's own rules passes traffic and may be "
               "evaluated before ULVEX's blackout: " +
               platform::text::joined(*siblingPasses, "; ");
    }
    return std::nullopt;
}

std::optional<std::int64_t> catchAllEvaluations(std::string_view inVerboseRules,
                                                std::string_view catchAll) {
    bool afterCatchAll = false;
    for (auto line : listingLines(inVerboseRules)) {
        if (!line.starts_with('[')) {
            afterCatchAll = line.starts_with(catchAll);
            continue;
        }
        if (!afterCatchAll) continue;
        auto at = line.find("Evaluations:");
        if (at == std::string_view::npos) continue;
        auto rest = line.substr(at + std::string_view("Evaluations:").size());
        rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
        auto digits = rest.substr(0, std::min(rest.find_first_not_of("0123456789"), rest.size()));
        return platform::text::signedDecimal<std::int64_t>(digits,
                                                           platform::text::PlusSign::refused);
    }
    return std::nullopt;
}

}  // namespace ulvex::pf::HardKillProof
