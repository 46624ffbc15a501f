#include "support/SimulatedMac.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/sim_records.h"
#include "support/PrivateTree.h"
#include "support/TestPaths.h"

extern char** environ;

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

int statusToCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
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
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int target = 0; target < 3; ++target)
        posix_spawn_file_actions_adddup2(&actions, streams[target], target);
    std::vector<std::string> argvStrings{path};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argvStrings)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (processGroup > 0) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, processGroup);
    }
    pid_t pid = -1;
    int error = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    for (int stream : streams)
        ::close(stream);
    if (error != 0) {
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
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    ::unlink(outPath_.c_str());
    ::unlink(errPath_.c_str());
}

void RunningTool::signal(int number) const {
    if (!reaped_) ::kill(pid_, number);
}

std::optional<ToolResult> RunningTool::waitFor(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    for (;;) {
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            if (pidfd >= 0) ::close(pidfd);
            return std::nullopt;
        }
        if (pidfd >= 0) {
            pollfd wake{pidfd, POLLIN, 0};
            ::poll(&wake, 1, static_cast<int>(left.count()));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    reaped_ = true;
    return ToolResult{statusToCode(status), readWhole(outPath_), readWhole(errPath_)};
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
