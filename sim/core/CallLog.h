#pragma once

#include <optional>
#include <string>

#include "core/Registry.h"

// Every tool call of the simulated Mac, one JSON object a line in
// ROOT/private/var/sim/calls.jsonl: {"tool", "args", "stdin" (what the tool read, or null),
// "exit" (null when the call never ended, e.g. a fault that hangs until killed)}.
namespace ulvex::sim {

std::string callLogPath(const std::string& root);
void recordCall(const ToolCall& call, std::optional<int> exitStatus);

}  // namespace ulvex::sim
