#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/DyingProcessGroup.h"
#include "support/PrivateTree.h"

// A fresh simulated Mac for one test.
//
//   ulvex::testing::SimulatedMac mac;                 // `ulvex-sim init` into a new temp dir
//   auto r = mac.pfctl({"-s", "info"});               // runs ROOT/sbin/pfctl, waits, captures
//   EXPECT_EQ(r.code, 0);  EXPECT_NE(r.out.find("Status: Disabled"), std::string::npos);
//   mac.sim("fault", {"/sbin/pfctl", "-E", "--exit", "1", "--stderr", "boom\n"});
//   auto calls = mac.calls();                         // one JSON object per tool call
//   mac.useAsSystemRoot();                            // code under test now sees this Mac
//
// Tools and ulvex-sim commands run as child processes (the built ulvex-sim binary); nothing
// here needs the code under test. The Mac is TREE/root in a private tree that only root may
// enter (support/PrivateTree.h); what a test keeps beside the Mac goes in TREE. Everything the
// Mac's processes run in its process group, which dies with it and with the test process; the
// tree is removed when the object goes away. Its probes (ping, ping6, nc) wait 1/100 of the
// real tools' time; mac.sim("waits", {"real"}) gives a test about time the real waits.
namespace ulvex::testing {

struct ToolResult {
    int code = -1;  // exit status; 128 + N when killed by signal N; -1 could not run
    std::string out;
    std::string err;
};

// A tool started without waiting for it (to signal it, or to run many at once).
class RunningTool {
  public:
    RunningTool(pid_t pid, std::string outPath, std::string errPath);
    ~RunningTool();  // kills (SIGKILL) and reaps a child still running
    RunningTool(const RunningTool&) = delete;
    RunningTool& operator=(const RunningTool&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int number) const;
    // What it has written to its standard error so far.
    std::string errorOutput() const;
    // The result once the child has ended; absent when it still runs after `timeout`.
    std::optional<ToolResult> waitFor(std::chrono::milliseconds timeout);

  private:
    pid_t pid_;
    bool reaped_ = false;
    std::string outPath_;
    std::string errPath_;
};

class SimulatedMac {
  public:
    SimulatedMac();  // a failed init is reported as a test failure
    ~SimulatedMac();
    SimulatedMac(const SimulatedMac&) = delete;
    SimulatedMac& operator=(const SimulatedMac&) = delete;

    const std::string& root() const { return root_; }
    // Where the output of the programs it runs is captured (the scratch of runProgram).
    const std::string& scratch() const { return scratch_; }
    bool ready() const { return ready_; }
    // ROOT + macPath on this machine.
    std::string hostPath(std::string_view macPath) const;
    // Sets platform::paths' system root to this Mac (for in-process code under test).
    void useAsSystemRoot() const;
    // Lets the tests' other accounts reach the Mac's programs and its socket.
    bool openToSecondAccounts() const;
    // The process group every program started for this Mac joins (setpgid), or 0.
    pid_t processGroup() const { return group_->id(); }

    // Runs the tool at its macOS path inside this Mac ("/sbin/pfctl", "/sbin/ping", …).
    ToolResult run(const std::string& macPath, const std::vector<std::string>& args,
                   const std::optional<std::string>& stdinText = std::nullopt,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    ToolResult pfctl(const std::vector<std::string>& args,
                     const std::optional<std::string>& stdinText = std::nullopt) const;
    std::unique_ptr<RunningTool> start(
        const std::string& macPath, const std::vector<std::string>& args,
        const std::optional<std::string>& stdinText = std::nullopt) const;

    // `ulvex-sim COMMAND ROOT ARGS…`, e.g. sim("reboot"), sim("traffic", {"--to", "1.1.1.1"}).
    ToolResult sim(const std::string& command, const std::vector<std::string>& args = {}) const;

    // The machine state of one facility ("pf", "net", …) as JSON; null when it has none.
    nlohmann::json state(const std::string& facility) const;
    // Every tool call so far (tool, args, stdin, exit), oldest first.
    std::vector<nlohmann::json> calls() const;

    // The built ulvex-sim program.
    static std::string simProgram();

  private:
    std::unique_ptr<PrivateTree> tree_;
    // After the tree: it goes first, so that nothing runs from the tree as it is removed.
    std::unique_ptr<DyingProcessGroup> group_;
    std::string root_;
    std::string scratch_;  // captured output, outside the Mac
    bool ready_ = false;
};

// Starts any program (absolute path) without waiting for it; its output goes to files in
// `scratchDir`. A `processGroup` other than 0 is the one it joins.
std::unique_ptr<RunningTool> startProgram(const std::string& path,
                                          const std::vector<std::string>& args,
                                          const std::string& scratchDir, pid_t processGroup = 0);

// Runs any program (absolute path) and captures its output; used by SimulatedMac.
ToolResult runProgram(const std::string& path, const std::vector<std::string>& args,
                      const std::optional<std::string>& stdinText,
                      std::chrono::milliseconds timeout, const std::string& scratchDir,
                      pid_t processGroup = 0);

}  // namespace ulvex::testing
