#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ulvex::BoundedProcess {

struct Result {
    std::int32_t code = 0;  // exit status; -1 could not start; 124 the budget ran out
    std::string out;
    std::string err;
};

// Runs the tool at its macOS path with these arguments (no shell, no search path) and returns
// when it has ended, or been killed, or been abandoned after it could not be killed.
Result run(const std::string& path, const std::vector<std::string>& arguments,
           const std::optional<std::string>& stdinText, double timeout, double killGrace);

}  // namespace ulvex::BoundedProcess
