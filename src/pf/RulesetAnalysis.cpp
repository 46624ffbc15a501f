#include "pf/RulesetAnalysis.h"

#include "pf/HardKillProof.h"
#include "pf/ListingText.h"
#include "pf/PFCommands.h"
#include "pf/PFRuleBuilder.h"
#include "pf/StatePaths.h"
#include "service/BoundedProcess.h"
#include "service/StaticLog.h"

namespace ulvex::pf {

BlackoutRuleReading readBlackoutRules() {
    auto result = runPfctl({"-a", blackoutAnchor, "-sr"});
    // An anchor pf does not have: pfctl reports the ioctl's EINVAL, with 0 or 1 as its status.
    if (result.err.find("DIOCGETRULES: Invalid argument") != std::string::npos &&
        (result.code == 0 || result.code == 1))
        return {HardKillState::Rules::absent, {}};
    if (result.code != 0) {
        service::staticLog().error(
            "pfctl -a … -sr did not answer (%{public}d) — treating the blackout state as UNKNOWN",
            result.code);
        return {HardKillState::Rules::unknown,
                pfctlUnread("pfctl -a " + blackoutAnchor + " -sr", result)};
    }
    return {result.out.find(PFRuleBuilder::hardKillCatchAll) != std::string::npos
                ? HardKillState::Rules::loaded
                : HardKillState::Rules::absent,
            {}};
}

HardKillState::Rules blackoutRuleState() {
    return readBlackoutRules().rules;
}

BlackoutStanding blackoutStanding() {
    auto rules = blackoutRuleState();
    auto info = runPfctl({"-s", "info"});
    std::optional<bool> enabled;
    if (info.code == 0) enabled = HardKillState::pfStatusIsEnabled(info.out);
    return {rules, enabled};
}

std::optional<std::vector<std::string>> siblingAnchorPasses() {
    const std::string parent = blackoutAnchor.substr(0, blackoutAnchor.find('/'));
    auto list = runPfctl({"-a", parent, "-s", "Anchors"});
    if (list.code != 0) return std::nullopt;
    std::vector<std::string> passes;
    for (const auto& name : HardKillProof::siblingAnchorNames(list.out, blackoutAnchor)) {
        auto rules = runPfctl({"-a", name, "-sr"});
        // One unreadable sibling makes the whole answer unreadable.
        if (rules.code != 0) return std::nullopt;
        for (const auto& rule : HardKillProof::preemptingPasses(rules.out, false, appleWildcard)) {
            passes.push_back(name + ": " + rule);
        }
    }
    return passes;
}

std::optional<bool> catchAllWasEvaluated() {
    auto result = runPfctl({"-v", "-a", blackoutAnchor, "-sr"});
    if (result.code != 0) return std::nullopt;
    auto evaluations =
        HardKillProof::catchAllEvaluations(result.out, PFRuleBuilder::hardKillCatchAll);
    if (!evaluations) return std::nullopt;
    return *evaluations > 0;
}

}  // namespace ulvex::pf
