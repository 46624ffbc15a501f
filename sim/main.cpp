// ulvex-sim: a simulated Mac. Called by its own name it manages one; called through one of the
// tool symlinks under ROOT it acts as that tool on ROOT's machine state.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "core/MacSettings.h"
#include "core/Registry.h"
#include "platform/paths.h"

namespace {

using namespace ulvex;

// ROOT/sbin/pfctl -> (ROOT, "/sbin/pfctl"); the link itself is not resolved, its location is
// what names the simulated Mac.
bool splitToolPath(const std::string& argv0, std::string& root, std::string& macPath) {
    std::filesystem::path invoked(argv0);
    if (invoked.is_relative()) invoked = std::filesystem::current_path() / invoked;
    std::string path = invoked.lexically_normal().string();
    for (const auto& candidate : sim::toolPaths()) {
        if (path.size() > candidate.size() &&
            path.compare(path.size() - candidate.size(), candidate.size(), candidate) == 0) {
            root = path.substr(0, path.size() - candidate.size());
            macPath = candidate;
            return true;
        }
    }
    return false;
}

int usage() {
    std::cerr << "usage: ulvex-sim COMMAND ...\n";
    for (const auto& command : sim::commands())
        std::cerr << "  " << command.usage << "\n";
    return 2;
}

int runInit(const std::vector<std::string>& args) {
    std::vector<std::string> roots;
    bool force = false;
    bool shortWaits = false;
    for (const auto& arg : args) {
        if (arg == "--force") {
            force = true;
        } else if (arg == "--short-waits") {
            shortWaits = true;
        } else {
            roots.push_back(arg);
        }
    }
    if (roots.size() != 1 || roots[0].starts_with("-")) {
        std::cerr << "usage: ulvex-sim init ROOT [--force] [--short-waits]\n";
        return 2;
    }
    const std::string& given = roots[0];
    std::error_code ec;
    // Laying a Mac out again re-keys it: every client signed for the old one would be refused.
    if (!force && std::filesystem::is_directory(given, ec) &&
        !std::filesystem::is_empty(given, ec)) {
        std::cerr << "ulvex-sim init: " << given
                  << " is not empty; --force lays a fresh Mac out over it (its signing "
                     "authority changes: sign the clients again)\n";
        return 1;
    }
    std::filesystem::create_directories(given, ec);
    if (ec) {
        std::cerr << "ulvex-sim init: cannot create " << given << ": " << ec.message() << "\n";
        return 1;
    }
    std::string root = std::filesystem::canonical(given).string();
    if (auto set = platform::paths::setSystemRoot(root); !set) {
        std::cerr << "ulvex-sim init: " << set.error().message << "\n";
        return 1;
    }
    for (const auto& step : sim::initSteps()) {
        if (int status = step.step(root); status != 0) {
            std::cerr << "ulvex-sim init: step " << step.name << " failed\n";
            return status;
        }
    }
    if (shortWaits) {
        if (auto done = sim::setWaitScale(root, sim::shortWaitScale); !done) {
            std::cerr << "ulvex-sim init: " << done.error().message << "\n";
            return 1;
        }
    }
    return 0;
}

const sim::CommandRegistration initCommand(
    "init",
    "init ROOT [--force] [--short-waits]  lay out a stock simulated Mac in ROOT (empty "
    "or new); --short-waits: its probes wait 1/100 of the real time",
    runInit);

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string name = std::filesystem::path(argv[0]).filename().string();
    if (name != "ulvex-sim") {
        sim::ToolCall call;
        if (!splitToolPath(argv[0], call.root, call.tool)) {
            std::cerr << name << ": not a tool of the simulated Mac (" << argv[0] << ")\n";
            return 127;
        }
        call.args = args;
        if (auto set = platform::paths::setSystemRoot(call.root); !set) {
            std::cerr << name << ": " << set.error().message << "\n";
            return 127;
        }
        int status;
        if (auto answered = sim::runBeforeToolHooks(call)) {
            status = *answered;
        } else {
            status = (*sim::findTool(call.tool))(call);
        }
        std::fflush(stdout);
        sim::runAfterToolHooks(call, status);
        return status;
    }
    if (args.empty()) return usage();
    const auto* command = sim::findCommand(args[0]);
    if (command == nullptr) return usage();
    return command->main(std::vector<std::string>(args.begin() + 1, args.end()));
}
