#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.h"
#include "service/BoundedProcess.h"

// Asks pf: the helper reaches pf only through "/sbin/pfctl". Every wrapper fails with its label,
// " failed (", the exit code, "): " and pfctl's trimmed error output.
namespace ulvex::pf {

inline const std::string pfctlPath = "/sbin/pfctl";

// "/sbin/pfctl" with these arguments through the helper's runner, within pfProcessBudget.
BoundedProcess::Result runPfctl(const std::vector<std::string>& arguments,
                                const std::optional<std::string>& stdinText = std::nullopt);

// label + " failed (" + code + "): " + trimmed standard error.
std::string pfctlFailure(std::string_view label, const BoundedProcess::Result& result);
// Why a reading gave nothing: label + " did not answer" when pfctl timed out or could not start;
// else its failure as pfctlFailure words it (without the ": " when it said nothing).
std::string pfctlUnread(std::string_view label, const BoundedProcess::Result& result);

// A ruleset text replaces the main ruleset from standard input; none reloads "/etc/pf.conf".
[[nodiscard]] Expected<void> pfctlLoad(const std::optional<std::string>& ruleset);
// Replaces the blackout anchor's rules; the main ruleset is untouched.
[[nodiscard]] Expected<void> pfctlLoadAnchor(const std::string& ruleset);
[[nodiscard]] Expected<void> pfctlFlushAnchor();
// A plain enable; "already enabled" counts as done.
[[nodiscard]] Expected<void> pfctlEnable();
[[nodiscard]] Expected<void> pfctlFlushStates();

}  // namespace ulvex::pf
