#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/Registry.h"

// Every tool call of the simulated Mac, one JSON object a line in
// ROOT/private/var/sim/calls.jsonl: {"tool", "args", "stdin" (what the tool read, or null),
// "exit" (null when the call never ended, e.g. a fault that hangs until killed)}.
namespace ulvex::sim {

std::string callLogPath(const std::string& root);
void recordCall(const ToolCall& call, std::optional<int> exitStatus);

// What the log keeps of a tool's arguments. A tool that takes a secret as an argument (a Wi-Fi
// password to networksetup) registers a mask for it: a process listing shows the argument only
// while the tool runs, the log would keep it for good.
using ArgumentMask = std::function<std::vector<std::string>(std::vector<std::string> args)>;
struct ArgumentMaskRegistration {
    ArgumentMaskRegistration(std::string macPath, ArgumentMask mask);
};

}  // namespace ulvex::sim
