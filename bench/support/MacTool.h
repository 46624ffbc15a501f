#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ulvex::bench {

// A tool of the simulated Mac at `root` run bare, as the floor of a benchmark: posix_spawn and
// waitpid, `input` on its standard input when given, its standard output and error into
// `output` when given (discarded otherwise). The exit status, or -1.
int runMacTool(const std::string& root, const std::string& macPath,
               const std::vector<std::string>& arguments,
               const std::optional<std::string>& input = std::nullopt,
               std::string* output = nullptr);

}  // namespace ulvex::bench
