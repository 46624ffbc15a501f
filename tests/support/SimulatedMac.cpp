#include "support/SimulatedMac.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/sim_records.h"
#include "support/Launch.h"
#include "support/PrivateTree.h"
#include "support/TestPaths.h"

namespace ulvex::testing {
namespace {

std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

std::string uniqueName(const std::string& dir, const std::string& stem) {
    static std::atomic<unsigned> counter{0};
    return dir + "/" + stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

std::unique_ptr<RunningTool> spawnProgram(const std::string& path,
                                          const std::vector<std::string>& args,
                                          const std::optional<std::string>& stdinText,
                                          const std::string& scratchDir, pid_t processGroup) {
    std::string base = uniqueName(scratchDir, "run");
    std::string inPath = base + ".in", outPath = base + ".out", errPath = base + ".err";
    // Made here, new: whatever else holds one of these names fails the start, never receives
    // the output.
    const bool input = writeNewFile(inPath, stdinText.value_or(""));
    const int streams[] = {
        input ? ::open(inPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1,
        ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644),
        ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644),
    };
    if (input) ::unlink(inPath.c_str());
    if (streams[0] < 0 || streams[1] < 0 || streams[2] < 0) {
        for (int stream : streams)
            if (stream >= 0) ::close(stream);
        if (streams[1] >= 0) ::unlink(outPath.c_str());
        if (streams[2] >= 0) ::unlink(errPath.c_str());
        return nullptr;
    }
    LaunchSpec spec{.command = {path}, .processGroup = processGroup};
    spec.command.insert(spec.command.end(), args.begin(), args.end());
    spec.stdinFd = streams[0];
    spec.stdoutFd = streams[1];
    spec.stderrFd = streams[2];
    const pid_t pid = launch(spec);
    for (int stream : streams)
        ::close(stream);
    if (pid < 0) {
        ::unlink(outPath.c_str());
        ::unlink(errPath.c_str());
        return nullptr;
    }
    return std::make_unique<RunningTool>(pid, outPath, errPath);
}

}  // namespace

std::unique_ptr<RunningTool> startProgram(const std::string& path,
                                          const std::vector<std::string>& args,
                                          const std::string& scratchDir, pid_t processGroup) {
    return spawnProgram(path, args, std::nullopt, scratchDir, processGroup);
}

RunningTool::RunningTool(pid_t pid, std::string outPath, std::string errPath)
    : pid_(pid), outPath_(std::move(outPath)), errPath_(std::move(errPath)) {}

std::string RunningTool::errorOutput() const {
    return readWhole(errPath_);
}

RunningTool::~RunningTool() {
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        waitToEnd(pid_);
    }
    ::unlink(outPath_.c_str());
    ::unlink(errPath_.c_str());
}

void RunningTool::signal(int number) const {
    if (!reaped_) ::kill(pid_, number);
}

std::optional<ToolResult> RunningTool::waitFor(std::chrono::milliseconds timeout) {
    const auto code = waitWithin(pid_, timeout);
    if (!code) return std::nullopt;
    reaped_ = true;
    return ToolResult{*code, readWhole(outPath_), readWhole(errPath_)};
}

ToolResult runProgram(const std::string& path, const std::vector<std::string>& args,
                      const std::optional<std::string>& stdinText,
                      std::chrono::milliseconds timeout, const std::string& scratchDir,
                      pid_t processGroup) {
    auto child = spawnProgram(path, args, stdinText, scratchDir, processGroup);
    if (!child) return ToolResult{-1, "", "could not start " + path};
    if (auto result = child->waitFor(timeout)) return *result;
    ADD_FAILURE() << path << " still ran after " << timeout.count() << " ms; killed";
    child->signal(SIGKILL);
    return child->waitFor(std::chrono::seconds(5)).value_or(ToolResult{});
}

std::string SimulatedMac::simProgram() {
    return buildPath("ulvex-sim");
}

SimulatedMac::SimulatedMac()
    : tree_(std::make_unique<PrivateTree>("mac")), group_(std::make_unique<DyingProcessGroup>()) {
    if (tree_->path().empty()) {
        ADD_FAILURE() << tree_->error();
        return;
    }
    root_ = tree_->path() + "/root";
    scratch_ = tree_->path() + "/scratch";
    std::filesystem::create_directories(scratch_);
    // The probes wait 1/100 of the real time: a test about time says `waits ROOT real`.
    auto init = runProgram(simProgram(), {"init", root_, "--short-waits"}, std::nullopt,
                           std::chrono::seconds(60), scratch_, processGroup());
    ready_ = init.code == 0;
    if (!ready_) ADD_FAILURE() << "ulvex-sim init failed (" << init.code << "): " << init.err;
}

SimulatedMac::~SimulatedMac() = default;

bool SimulatedMac::openToSecondAccounts() const {
    if (!tree_->admit(Reach::secondAccounts)) {
        ADD_FAILURE() << tree_->error();
        return false;
    }
    for (const auto& dir : {root_, hostPath("/var/run")}) {
        if (::chmod(dir.c_str(), 0755) != 0) {
            ADD_FAILURE() << "cannot open " << dir;
            return false;
        }
    }
    return true;
}

std::string SimulatedMac::hostPath(std::string_view macPath) const {
    return root_ + std::string(macPath);
}

void SimulatedMac::useAsSystemRoot() const {
    if (auto set = platform::paths::setSystemRoot(root_); !set)
        ADD_FAILURE() << set.error().message;
}

ToolResult SimulatedMac::run(const std::string& macPath, const std::vector<std::string>& args,
                             const std::optional<std::string>& stdinText,
                             std::chrono::milliseconds timeout) const {
    return runProgram(hostPath(macPath), args, stdinText, timeout, scratch_, processGroup());
}

ToolResult SimulatedMac::pfctl(const std::vector<std::string>& args,
                               const std::optional<std::string>& stdinText) const {
    return run("/sbin/pfctl", args, stdinText);
}

std::unique_ptr<RunningTool> SimulatedMac::start(
    const std::string& macPath, const std::vector<std::string>& args,
    const std::optional<std::string>& stdinText) const {
    return spawnProgram(hostPath(macPath), args, stdinText, scratch_, processGroup());
}

ToolResult SimulatedMac::sim(const std::string& command,
                             const std::vector<std::string>& args) const {
    std::vector<std::string> all{command, root_};
    all.insert(all.end(), args.begin(), args.end());
    return runProgram(simProgram(), all, std::nullopt, std::chrono::seconds(30), scratch_,
                      processGroup());
}

nlohmann::json SimulatedMac::state(const std::string& facility) const {
    std::string text = readWhole(root_ + platform::sim_records::recordPath(facility));
    auto value = nlohmann::json::parse(text, nullptr, false);
    return value.is_discarded() ? nlohmann::json(nullptr) : value;
}

std::vector<nlohmann::json> SimulatedMac::calls() const {
    std::vector<nlohmann::json> all;
    std::istringstream lines(sim("calls").out);
    for (std::string line; std::getline(lines, line);) {
        auto value = nlohmann::json::parse(line, nullptr, false);
        if (!value.is_discarded()) all.push_back(value);
    }
    return all;
}

}  // namespace ulvex::testing
