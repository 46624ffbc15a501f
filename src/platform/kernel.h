#pragma once

#include <chrono>
#include <optional>

// Kernel values the helper reads ("kern.boottime").
namespace ulvex::platform::kernel {

// When the system started, to the second. The system root supplies it where it has one (the
// simulated Mac keeps it in sim_records.h's boot-time file); otherwise the host's own boot time.
// Absent when neither can be read.
std::optional<std::chrono::system_clock::time_point> bootTime();

}  // namespace ulvex::platform::kernel
