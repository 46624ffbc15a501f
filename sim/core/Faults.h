#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/Registry.h"
#include "platform/expected.h"

// Faults: how tests make a tool of the simulated Mac fail, print something, take its time,
// hang or ignore SIGTERM. A fault answers in the tool's own process instead of the tool.
namespace ulvex::sim {

struct Fault {
    std::string tool;                              // macOS path, e.g. "/sbin/pfctl"
    std::optional<std::vector<std::string>> args;  // exactly these arguments; absent: any
    int exit = 0;
    std::string stdoutText;
    std::string stderrText;
    int delayMs = 0;
    bool hang = false;         // sleeps until killed
    bool ignoreTerm = false;   // SIGTERM ignored first
    std::optional<int> times;  // the next N matching calls; absent: every one until cleared
    int skip = 0;              // matching calls let through untouched before the fault applies
};

[[nodiscard]] Expected<void> addFault(const std::string& root, const Fault& fault);
[[nodiscard]] Expected<void> clearFaults(const std::string& root);
// The first fault matching the call, used up by one (under the faults lock).
std::optional<Fault> takeFault(const ToolCall& call);

}  // namespace ulvex::sim
