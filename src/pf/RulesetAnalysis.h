#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pf/HardKillState.h"

// Questions asked of the live pf: pf not answering is never an error here, it is "not shown".
namespace ulvex::pf {

// Whether the blackout anchor's listing holds the catch-all (logs when pf does not answer).
HardKillState::Rules blackoutRuleState();

// Quick pass rules in the anchors beside ours under "com.apple", each as "NAME: RULE"; absent
// when the anchor list or any sibling's rules could not be read.
std::optional<std::vector<std::string>> siblingAnchorPasses();

// Whether pf has evaluated the catch-all since it was loaded; absent when unreadable.
std::optional<bool> catchAllWasEvaluated();

}  // namespace ulvex::pf
