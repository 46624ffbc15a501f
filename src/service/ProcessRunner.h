#pragma once

#include <optional>
#include <string>
#include <vector>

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

struct NetworksetupOutcome {
    std::string output;                // trimmed standard output; empty on failure
    std::optional<std::string> error;  // absent on success
};

// "/usr/sbin/networksetup" with a 30-second budget and its error wording.
[[nodiscard]] NetworksetupOutcome runNetworksetup(const std::vector<std::string>& arguments);

}  // namespace ulvex::service
