#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}  // namespace CLI

// The shells' completion of ulvexctl, from the parser's own tree: the shells' scripts ask the
// client itself what fits where the cursor is, so no script can drift from the parser.
namespace ulvex::ctl {

// What fits the last of `words` (the words after the program's name; the last is the one being
// completed, possibly empty): one candidate a line. A file is wanted: the one line
// "__files__" (a directory: "__dirs__"), for the shell to complete file names itself.
std::vector<std::string> completionsFor(const CLI::App& cli, const std::vector<std::string>& words);

// `completion bash|zsh|fish`: the script that asks `ulvexctl __complete`.
std::string completionScript(const std::string& shell);

}  // namespace ulvex::ctl
