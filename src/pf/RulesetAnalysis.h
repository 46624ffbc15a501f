#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pf/HardKillState.h"

// Asks pf: questions put to the live pf. pf not answering is never an error here, it is "not
// shown".
namespace ulvex::pf {

// Whether the blackout anchor's listing holds the catch-all (logs when pf does not answer).
HardKillState::Rules blackoutRuleState();

// The same reading with, for an unknown state, what pfctl did: "pfctl -a ANCHOR -sr did not
// answer", or its failure with the exit code and its words.
struct BlackoutRuleReading {
    HardKillState::Rules rules;
    std::string failure;  // empty unless rules is unknown
};
BlackoutRuleReading readBlackoutRules();

// What stands now: the blackout rule state and pf's status (absent when "pfctl -s info" did not
// answer or named no status).
struct BlackoutStanding {
    HardKillState::Rules rules;
    std::optional<bool> pfEnabled;
    // The catch-all is loaded and pf enforces it.
    bool cutStands() const { return rules == HardKillState::Rules::loaded && pfEnabled == true; }
};
BlackoutStanding blackoutStanding();

// Quick pass rules in the anchors beside ours under "com.apple", each as "NAME: RULE"; absent
// when the anchor list or any sibling's rules could not be read.
std::optional<std::vector<std::string>> siblingAnchorPasses();

// Whether pf has evaluated the catch-all since it was loaded; absent when unreadable.
std::optional<bool> catchAllWasEvaluated();

}  // namespace ulvex::pf
