#pragma once

#include <optional>
#include <string>
#include <vector>

#include "service/BoundedProcess.h"

// ifconfig and ipconfig as the interface operations run them.
namespace ulvex::netconfig {

// Seconds.
inline constexpr double ifconfigBudget = 30;
inline constexpr double ipconfigSetBudget = 30;
inline constexpr double ipconfigListBudget = 3;

// Runs the tool (no standard input) and returns why it failed: `label` + " exited " + code,
// then ": " and its trimmed error output when there is any. Absent when it exited 0.
[[nodiscard]] std::optional<std::string> runInterfaceTool(const std::string& path,
                                                          const std::vector<std::string>& arguments,
                                                          double budget, const std::string& label);

}  // namespace ulvex::netconfig
