#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/scoped_override.h"
#include "service/BoundedProcess.h"

// The one way the diagnostics run a tool: HelperService's runner, unless a test put its own in.
namespace ulvex::diagnostics {

BoundedProcess::Result runTool(const std::string& path, const std::vector<std::string>& arguments,
                               double timeout);

namespace testing {

using ProcessRunner = std::function<BoundedProcess::Result(
    const std::string& path, const std::vector<std::string>& arguments,
    const std::optional<std::string>& stdinText, double timeout)>;

// Installs the runner (empty: service::runProcess) and returns the one it replaced. A test wraps
// the real runner to see the budget each run was given.
ProcessRunner setProcessRunner(ProcessRunner runner);
// The runner for a scope: the one it replaced is back when the guard goes.
inline platform::ScopedOverride<ProcessRunner> scopedProcessRunner(ProcessRunner runner) {
    return {setProcessRunner, std::move(runner)};
}

}  // namespace testing

}  // namespace ulvex::diagnostics
