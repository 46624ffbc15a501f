#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

// What `ulvex-sim launchd` tells `launchctl` about the service it holds ("launchd" record).
namespace ulvex::sim {

struct LaunchdRecord {
    std::string label;
    pid_t pid = -1;  // the launchd process
    bool loaded = false;
};

std::optional<std::string> writeLaunchdRecord(const std::string& root, const LaunchdRecord& record);
std::optional<LaunchdRecord> readLaunchdRecord(const std::string& root);

}  // namespace ulvex::sim
