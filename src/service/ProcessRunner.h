#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/expected.h"
#include "service/BoundedProcess.h"
#include "service/ToolFailure.h"

// The runners every tool call of the helper goes through.
namespace ulvex::service {

// A tool at its macOS path, its arguments (no shell, no search path), what it reads on standard
// input and its budget in seconds.
struct ToolSpec {
    std::string path;
    std::vector<std::string> arguments;
    std::optional<std::string> stdinText;
    double budget = 0;
};

// The one way to run a tool: its output when it exited 0, otherwise its failure, which words it.
// A run that ran out of its budget is logged.
Expected<ToolOutput, ToolFailure> runTool(const ToolSpec& spec);

// BoundedProcess::run with a 2-second kill grace; a timeout is logged. runTool's raw form, for
// callers that read the result themselves.
BoundedProcess::Result runProcess(const std::string& path,
                                  const std::vector<std::string>& arguments,
                                  const std::optional<std::string>& stdinText, double timeout);

// ToolFailure::words for a raw result.
std::string failureWords(const BoundedProcess::Result& result);

// "/usr/sbin/networksetup" with a 30-second budget: its trimmed standard output, or the
// failure in its wording.
Expected<std::string> runNetworksetup(const std::vector<std::string>& arguments);

}  // namespace ulvex::service
