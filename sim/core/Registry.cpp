#include "core/Registry.h"

#include <unistd.h>
#include <algorithm>

#include <cerrno>
#include <map>

namespace ulvex::sim {
namespace {

struct Tables {
    std::map<std::string, ToolMain> tools;
    std::map<std::string, RegisteredCommand> commands;
    std::vector<RegisteredInitStep> initSteps;
    std::vector<std::pair<BeforeToolHook, AfterToolHook>> hooks;
    std::optional<std::string> stdinText;
};

Tables& tables() {
    static Tables* t = new Tables;
    return *t;
}

}  // namespace

ToolRegistration::ToolRegistration(std::string macPath, ToolMain main) {
    tables().tools[std::move(macPath)] = std::move(main);
}

CommandRegistration::CommandRegistration(std::string name, std::string usage, CommandMain main) {
    auto key = name;
    tables().commands[key] = RegisteredCommand{std::move(name), std::move(usage), std::move(main)};
}

InitStepRegistration::InitStepRegistration(int order, std::string name, InitStep step) {
    tables().initSteps.push_back({order, std::move(name), std::move(step)});
}

ToolHooksRegistration::ToolHooksRegistration(BeforeToolHook before, AfterToolHook after) {
    tables().hooks.emplace_back(std::move(before), std::move(after));
}

const ToolMain* findTool(const std::string& macPath) {
    auto it = tables().tools.find(macPath);
    return it == tables().tools.end() ? nullptr : &it->second;
}

std::vector<std::string> toolPaths() {
    std::vector<std::string> paths;
    for (const auto& [path, main] : tables().tools)
        paths.push_back(path);
    return paths;
}

const RegisteredCommand* findCommand(const std::string& name) {
    auto it = tables().commands.find(name);
    return it == tables().commands.end() ? nullptr : &it->second;
}

std::vector<RegisteredCommand> commands() {
    std::vector<RegisteredCommand> all;
    for (const auto& [name, command] : tables().commands)
        all.push_back(command);
    return all;
}

std::vector<RegisteredInitStep> initSteps() {
    auto steps = tables().initSteps;
    std::stable_sort(steps.begin(), steps.end(),
                     [](const auto& a, const auto& b) { return a.order < b.order; });
    return steps;
}

std::optional<int> runBeforeToolHooks(const ToolCall& call) {
    for (const auto& [before, after] : tables().hooks) {
        if (!before) continue;
        if (auto status = before(call)) return status;
    }
    return std::nullopt;
}

void runAfterToolHooks(const ToolCall& call, int exitStatus) {
    for (const auto& [before, after] : tables().hooks) {
        if (after) after(call, exitStatus);
    }
}

const std::string& toolStdin() {
    auto& text = tables().stdinText;
    if (!text) {
        std::string all;
        char buffer[65536];
        for (;;) {
            ssize_t n = ::read(0, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            all.append(buffer, static_cast<size_t>(n));
        }
        text = std::move(all);
    }
    return *text;
}

std::optional<std::string> toolStdinIfRead() {
    return tables().stdinText;
}

}  // namespace ulvex::sim
