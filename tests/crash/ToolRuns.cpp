#include "ToolRuns.h"

#include <map>

namespace ulvex::crash {

std::string ToolRun::label() const {
    std::string text = tool;
    for (const auto& arg : args)
        text += " " + arg;
    const std::string name = tool.substr(tool.rfind('/') + 1);
    return text + " (" + name + " run " + std::to_string(earlier + 1) + ")";
}

bool ToolRun::sameCommand(const std::vector<std::string>& heldArgs) const {
    // A hand-back names the token of the run it belongs to.
    if (args.size() == 2 && args[0] == "-X") return heldArgs.size() == 2 && heldArgs[0] == "-X";
    return heldArgs == args;
}

std::vector<ToolRun> toolRuns(const std::vector<nlohmann::json>& calls) {
    std::vector<ToolRun> runs;
    std::map<std::string, int> seen;
    for (const auto& call : calls) {
        ToolRun run{call.value("tool", std::string()),
                    call.value("args", std::vector<std::string>()), 0};
        run.earlier = seen[run.tool]++;
        runs.push_back(std::move(run));
    }
    return runs;
}

std::vector<std::string> holdingFault(const ToolRun& run) {
    return {"--hang", "--times", "1", "--skip", std::to_string(run.earlier), "--", run.tool};
}

}  // namespace ulvex::crash
