#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/expected.h"
#include "service/BoundedProcess.h"

// The runners every tool call of the helper goes through.
namespace ulvex::service {

// BoundedProcess::run with a 2-second kill grace; a timeout is logged.
BoundedProcess::Result runProcess(const std::string& path,
                                  const std::vector<std::string>& arguments,
                                  const std::optional<std::string>& stdinText, double timeout);

// A failed tool's own words for a message: its standard error trimmed of white space and line
// ends, or its standard output so trimmed when the error stream said nothing (networksetup,
// among others, prints its errors there). A timeout or a start failure is the runner's message.
std::string failureWords(const BoundedProcess::Result& result);

// "/usr/sbin/networksetup" with a 30-second budget: its trimmed standard output, or the
// failure in its wording.
[[nodiscard]] Expected<std::string> runNetworksetup(const std::vector<std::string>& arguments);

}  // namespace ulvex::service
