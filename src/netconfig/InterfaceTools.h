#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/expected.h"

// ifconfig and ipconfig as the interface operations run them.
namespace ulvex::netconfig {

// Seconds.
inline constexpr double ifconfigBudget = 30;
inline constexpr double ipconfigSetBudget = 30;
inline constexpr double ipconfigListBudget = 3;

// Runs the tool (no standard input); unless it exited 0 it fails with the tool failure's
// sentence for `label`.
[[nodiscard]] Expected<void> runInterfaceTool(const std::string& path,
                                              const std::vector<std::string>& arguments,
                                              double budget, const std::string& label);

// `ifconfig IF mtu N`. ifconfig only warns when the kernel refuses the value and still exits 0,
// so a run that warned counts as done only when the interface reads back N.
[[nodiscard]] Expected<void> setMTUWithIfconfig(const std::string& bsdName, std::int64_t mtu);

}  // namespace ulvex::netconfig
