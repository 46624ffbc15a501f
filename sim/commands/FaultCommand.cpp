// ulvex-sim fault ROOT TOOL [ARG...] [--exit N] [--stdout T] [--stderr T] [--delay-ms N] [--hang]
//                [--ignore-term] [--times N] [--skip N]
// ulvex-sim fault ROOT --clear
// Options are recognised anywhere; "--" ends them, so a tool argument may begin with "--".
#include <iostream>
#include <string>
#include <vector>

#include "commands/CommandSupport.h"
#include "core/Faults.h"
#include "core/Registry.h"

namespace ulvex::sim {
namespace {

constexpr const char* usage =
    "fault ROOT TOOL [ARG...] [--exit N] [--stdout T] [--stderr T] [--delay-ms N] [--hang] "
    "[--ignore-term] [--times N] [--skip N] | fault ROOT --clear";

// "pfctl" names the tool at "/sbin/pfctl"; a full macOS path must be one of the Mac's tools.
std::optional<std::string> toolPath(const std::string& given) {
    for (const auto& path : toolPaths()) {
        if (path == given) return path;
        if (given.find('/') == std::string::npos && path.size() > given.size() &&
            path.compare(path.size() - given.size() - 1, given.size() + 1, "/" + given) == 0)
            return path;
    }
    return std::nullopt;
}

int faultCommand(const std::vector<std::string>& args) {
    if (args.empty()) {
        std::cerr << "usage: ulvex-sim " << usage << "\n";
        return 2;
    }
    auto root = openRoot("fault", args[0]);
    if (!root) return 1;
    Fault fault;
    std::vector<std::string> positional;
    bool clear = false;
    bool optionsEnded = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        if (optionsEnded || arg.rfind("--", 0) != 0) {
            positional.push_back(arg);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "--clear") {
            clear = true;
        } else if (arg == "--hang") {
            fault.hang = true;
        } else if (arg == "--ignore-term") {
            fault.ignoreTerm = true;
        } else if (arg == "--stdout" || arg == "--stderr") {
            auto text = value();
            if (!text) {
                std::cerr << "ulvex-sim fault: " << arg << " needs a value\n";
                return 2;
            }
            (arg == "--stdout" ? fault.stdoutText : fault.stderrText) = *text;
        } else if (arg == "--exit" || arg == "--delay-ms" || arg == "--times" || arg == "--skip") {
            auto text = value();
            auto n = text ? intArgument(*text) : std::nullopt;
            if (!n || (arg != "--exit" && *n < 0) || (arg == "--times" && *n == 0)) {
                std::cerr << "ulvex-sim fault: " << arg << " needs a number\n";
                return 2;
            }
            if (arg == "--exit")
                fault.exit = *n;
            else if (arg == "--delay-ms")
                fault.delayMs = *n;
            else if (arg == "--skip")
                fault.skip = *n;
            else
                fault.times = *n;
        } else {
            std::cerr << "ulvex-sim fault: unknown option " << arg << "\n";
            return 2;
        }
    }
    if (clear) {
        if (!positional.empty()) {
            std::cerr << "ulvex-sim fault: --clear takes no tool\n";
            return 2;
        }
        if (auto done = clearFaults(*root); !done) {
            std::cerr << "ulvex-sim fault: " << done.error().message << "\n";
            return 1;
        }
        return 0;
    }
    if (positional.empty()) {
        std::cerr << "usage: ulvex-sim " << usage << "\n";
        return 2;
    }
    auto tool = toolPath(positional[0]);
    if (!tool) {
        std::cerr << "ulvex-sim fault: " << positional[0]
                  << " is not a tool of the simulated Mac\n";
        return 2;
    }
    fault.tool = *tool;
    if (positional.size() > 1) fault.args.emplace(positional.begin() + 1, positional.end());
    if (auto done = addFault(*root, fault); !done) {
        std::cerr << "ulvex-sim fault: " << done.error().message << "\n";
        return 1;
    }
    return 0;
}

const CommandRegistration command("fault", usage, faultCommand);

}  // namespace
}  // namespace ulvex::sim
