#pragma once

#include <optional>
#include <string>
#include <vector>

#include "service/BoundedProcess.h"

namespace ulvex::bench {

// The runner as a plain reading of its algorithm would build it: the same spawn, pipes and
// drains, but every wait is a 20 ms sleep between looks at the child. The reference the
// pidfd-woken runner is measured against.
BoundedProcess::Result sleepPollingRun(const std::string& path,
                                       const std::vector<std::string>& arguments,
                                       const std::optional<std::string>& stdinText, double timeout,
                                       double killGrace);

}  // namespace ulvex::bench
