#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

// What ulvex-sim can be: a system tool of the simulated Mac (called through its symlink under
// ROOT) or one of its own management commands (called by its own name).
namespace ulvex::sim {

struct ToolCall {
    std::string root;               // the simulated Mac this tool belongs to
    std::string tool;               // its macOS path, e.g. "/sbin/pfctl"
    std::vector<std::string> args;  // after the program name
};

// A tool reads its standard input itself when it needs it. Returns the exit status.
using ToolMain = std::function<int(const ToolCall&)>;
// A management command: the arguments after its name. Returns the exit status.
using CommandMain = std::function<int(const std::vector<std::string>&)>;
// One step of `ulvex-sim init ROOT`, run in ascending order.
using InitStep = std::function<int(const std::string& root)>;

// Registered from static objects in each module's file (ulvex-sim links every module whole).
struct ToolRegistration {
    ToolRegistration(std::string macPath, ToolMain main);
};
struct CommandRegistration {
    CommandRegistration(std::string name, std::string usage, CommandMain main);
};
struct InitStepRegistration {
    InitStepRegistration(int order, std::string name, InitStep step);
};

struct RegisteredCommand {
    std::string name;
    std::string usage;
    CommandMain main;
};
struct RegisteredInitStep {
    int order;
    std::string name;
    InitStep step;
};

const ToolMain* findTool(const std::string& macPath);
std::vector<std::string> toolPaths();
const RegisteredCommand* findCommand(const std::string& name);
std::vector<RegisteredCommand> commands();
std::vector<RegisteredInitStep> initSteps();  // sorted by order

// Hooks around every tool call (faults and the call log live behind them). `before` may answer
// for the tool: when it returns an exit status the tool itself does not run.
using BeforeToolHook = std::function<std::optional<int>(const ToolCall&)>;
using AfterToolHook = std::function<void(const ToolCall&, int exitStatus)>;
struct ToolHooksRegistration {
    ToolHooksRegistration(BeforeToolHook before, AfterToolHook after);
};
std::optional<int> runBeforeToolHooks(const ToolCall& call);
void runAfterToolHooks(const ToolCall& call, int exitStatus);

// The tool's whole standard input, read on first use (a tool that takes none never blocks on a
// terminal or an open pipe). toolStdinIfRead tells what was read, for the call log.
const std::string& toolStdin();
std::optional<std::string> toolStdinIfRead();

}  // namespace ulvex::sim
