#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The tool runs of one operation, as the simulated Mac's call log recorded them, each named the
// way a fault can hold exactly that run: the tool, and how many runs of it came first (a
// command line alone does not name a run — `pfctl -X` carries a token pf drew at random).
namespace ulvex::crash {

struct ToolRun {
    std::string tool;               // macOS path, "/sbin/pfctl"
    std::vector<std::string> args;  // as recorded
    int earlier = 0;                // runs of the same tool the operation made before it

    // "/sbin/pfctl -a com.apple/999.com.ulvex.desktop -sr (pfctl run 3)"
    std::string label() const;
    // Whether a held call with these arguments is this run (its token aside).
    bool sameCommand(const std::vector<std::string>& heldArgs) const;
};

// Every run of a recorded call log (`ulvex-sim calls`), oldest first.
std::vector<ToolRun> toolRuns(const std::vector<nlohmann::json>& calls);

// `ulvex-sim fault` arguments that let the earlier runs of the tool through and hold this one
// until it is killed.
std::vector<std::string> holdingFault(const ToolRun& run);

}  // namespace ulvex::crash
