#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/expected.h"

// The simulated Mac's unified log ("log" record): the entries tests add with
// `ulvex-sim log ROOT add …`, which /usr/bin/log shows.
namespace ulvex::sim::unifiedlog {

struct Entry {
    double time = 0;  // seconds since 1970
    std::string process = "NEIKEv2Provider";
    int pid = 412;
    std::string level = "default";  // default, info, debug, error or fault
    std::string sender;             // the image that logged it ("NetworkExtension"); may be empty
    std::string subsystem;          // may be empty
    std::string category;
    std::string message;
};

bool isLevel(const std::string& level);

[[nodiscard]] Expected<void> addEntries(const std::string& root, const std::vector<Entry>& entries);
[[nodiscard]] Expected<void> clearEntries(const std::string& root);
// Oldest first.
std::vector<Entry> readEntries(const std::string& root);

}  // namespace ulvex::sim::unifiedlog
