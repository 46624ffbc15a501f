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

// The same, bare too, for a tool that may wait longer than `seconds`: killed (SIGKILL) then,
// as the helper's runner ends it. The exit status, 124 when it was killed, or -1.
int runMacToolWithin(const std::string& root, const std::string& macPath,
                     const std::vector<std::string>& arguments, double seconds);

}  // namespace ulvex::bench
