#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Pure: readings of pf's listings handed in by the caller, never pf itself: is anything ahead of
// the blackout, has the catch-all been evaluated, is a main ruleset still the one the helper
// loaded.
namespace ulvex::pf::HardKillProof {

// Which of the helper's own main rulesets is loaded.
enum class OwnRulesetShape { isolation, isolationSuspended };
std::string_view rawValue(OwnRulesetShape shape);
std::optional<OwnRulesetShape> ownRulesetShape(std::string_view rawValue);

// What an engage must do with the main ruleset.
struct MainRulesetPlan {
    enum class Case { leaveAlone, suspendIsolation, alreadySuspended, replaced };
    Case kind = Case::leaveAlone;
    std::string message;  // only for replaced

    static MainRulesetPlan leaveAlone() { return {Case::leaveAlone, {}}; }
    static MainRulesetPlan suspendIsolation() { return {Case::suspendIsolation, {}}; }
    static MainRulesetPlan alreadySuspended() { return {Case::alreadySuspended, {}}; }
    static MainRulesetPlan replaced(std::string message) {
        return {Case::replaced, std::move(message)};
    }
    bool operator==(const MainRulesetPlan&) const = default;
};

// Lines trimmed, blank lines at both ends dropped; equal results mean the same ruleset.
std::string normalisedDump(std::string_view listing);

// Full names of the anchors listed beside ours (ours itself left out, under any parent).
std::vector<std::string> siblingAnchorNames(std::string_view inAnchorList, std::string_view ours);

// Quick pass rules in listing order, up to the Apple call when stopAtAppleCall is set.
std::vector<std::string> preemptingPasses(std::string_view inMainRuleset, bool stopAtAppleCall,
                                          std::string_view appleWildcard);

// Calls of other anchors ahead of the Apple call; their rules are not inspected.
std::vector<std::string> unreadableCallsBeforeOurs(std::string_view inMainRuleset,
                                                   std::string_view appleWildcard);

// Why the cut could not be shown complete before it is made; absent when nothing stands ahead.
[[nodiscard]] std::optional<std::string> bypassReason(
    bool mainRulesetReadable, std::string_view mainRuleset,
    const std::optional<std::vector<std::string>>& siblingPasses);

// The "Evaluations:" counter of the catch-all rule in a verbose listing.
std::optional<std::int64_t> catchAllEvaluations(std::string_view inVerboseRules,
                                                std::string_view catchAll);

}  // namespace ulvex::pf::HardKillProof
