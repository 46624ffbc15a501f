#pragma once

#include <string>

#include "service/UlvexHelperConstants.h"

// Pure: where the helper keeps its pf records, and the anchor its blackout lives in.
namespace ulvex::pf {

inline const std::string& stateDirectory = UlvexHelperConstants::stateDirectory;

inline const std::string primaryTokenFile = stateDirectory + "/hardkill.pf-token";
inline const std::string& emergencyTokenFile = UlvexHelperConstants::bootScopedTokenFile;
// Present while a pfctl -E is under way: the references pf held before it, one a line. A crash
// before the new token is recorded leaves it, and the next start hands back what pf holds beyond
// it. Boot-scoped like the references themselves.
inline const std::string enableNoteFile =
    "/var/run/" + std::string(UlvexHelperConstants::productIdentifier) + ".hardkill.pf-enabling";

inline const std::string hardKillFlagFile = stateDirectory + "/hardkill.engaged";
inline const std::string hardKillOwnerFile = stateDirectory + "/hardkill.owner";
inline const std::string legacyPriorFile = stateDirectory + "/hardkill.pf-prior";
inline const std::string legacyPreRulesetFile = stateDirectory + "/hardkill.pre-ruleset";
inline const std::string mainRulesetRecordFile = stateDirectory + "/hardkill.main-ruleset";
// Present while a load of the helper's own main ruleset is under way and not yet recorded.
inline const std::string mainRulesetLoadingFile = stateDirectory + "/hardkill.main-ruleset-loading";
// The LAN isolation request a Hard Kill residue held back, for the lift of that residue.
inline const std::string lanIsolationRequestFile =
    stateDirectory + "/hardkill.lan-isolation-request";

inline const std::string& blackoutAnchor = UlvexHelperConstants::blackoutAnchor;
// The main ruleset's call through which pf reaches every anchor under "com.apple".
inline const std::string appleWildcard = "com.apple/*";

}  // namespace ulvex::pf
