#include "support/LinkSegment.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace ulvex::testing {
namespace {

constexpr const char* prefix = "ulvx-";
constexpr const char* netnsDirectory = "/run/netns";

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Namespaces of test runs whose process is gone (killed before it could clean up).
void removeStale(const std::string& scratch) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(netnsDirectory, ec)) {
        std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0) continue;
        std::string rest = name.substr(std::string(prefix).size());
        pid_t pid = static_cast<pid_t>(std::atol(rest.substr(0, rest.find('-')).c_str()));
        if (pid <= 0 || pid == ::getpid()) continue;
        if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
        runProgram(LinkSegment::ipTool(), {"netns", "del", name}, std::nullopt,
                   std::chrono::seconds(10), scratch);
    }
}

}  // namespace

std::string LinkSegment::ipTool() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (::access(path, X_OK) == 0) return path;
    return "";
}

ToolResult LinkSegment::ip(const std::vector<std::string>& args) const {
    return runProgram(ipTool(), args, std::nullopt, std::chrono::seconds(10), scratch_->path());
}

LinkSegment::LinkSegment(std::string probeEnd, std::string adapterEnd)
    : probeEnd_(std::move(probeEnd)), adapterEnd_(std::move(adapterEnd)) {
    static std::atomic<int> serial{0};
    if (::geteuid() != 0) {
        unavailable_ = "making a network namespace needs root";
        return;
    }
    if (ipTool().empty()) {
        unavailable_ = "no ip tool (iproute2) on this machine";
        return;
    }
    scratch_ = std::make_unique<PrivateTree>("segment");
    if (scratch_->path().empty()) {
        unavailable_ = scratch_->error();
        return;
    }
    removeStale(scratch_->path());
    name_ = prefix + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    if (auto made = ip({"netns", "add", name_}); made.code != 0) {
        unavailable_ = "cannot make a network namespace: " + trimmed(made.err);
        return;
    }
    created_ = true;
    const std::vector<std::vector<std::string>> steps = {
        {"-n", name_, "link", "add", "name", probeEnd_, "type", "veth", "peer", "name",
         adapterEnd_},
        {"-n", name_, "link", "set", probeEnd_, "address", probeEndMAC},
        {"-n", name_, "link", "set", probeEnd_, "up"},
        {"-n", name_, "link", "set", adapterEnd_, "up"},
    };
    for (const auto& step : steps) {
        if (auto done = ip(step); done.code != 0) {
            unavailable_ = "cannot make a veth pair in a network namespace: " + trimmed(done.err);
            return;
        }
    }
}

LinkSegment::~LinkSegment() {
    if (created_) {
        auto removed = ip({"netns", "del", name_});
        EXPECT_EQ(removed.code, 0) << "network namespace " << name_ << " left: " << removed.err;
    }
}

void LinkSegment::runInside(const std::function<void()>& work) const {
    std::thread thread([&] {
        // A network namespace is joined per thread: only this one moves.
        int fd = ::open((std::string(netnsDirectory) + "/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        bool joined = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) ::close(fd);
        if (!joined) {
            ADD_FAILURE() << "cannot join network namespace " << name_;
            return;
        }
        work();
    });
    thread.join();
}

std::vector<std::string> LinkSegment::commandInside(const std::vector<std::string>& command) const {
    std::vector<std::string> full = {ipTool(), "netns", "exec", name_};
    full.insert(full.end(), command.begin(), command.end());
    return full;
}

std::unique_ptr<RunningTool> LinkSegment::startAdapter(const nlohmann::json& config) {
    std::string path = scratch_->path() + "/adapter-" + std::to_string(adapters_++) + ".json";
    if (!writeNewFile(path, config.dump(2))) {
        ADD_FAILURE() << "cannot write " << path << ": " << std::strerror(errno);
        return nullptr;
    }
    auto command = commandInside(
        {SimulatedMac::simProgram(), "plc-adapter", "--interface", adapterEnd_, "--config", path});
    auto adapter =
        startProgram(command.front(), std::vector<std::string>(command.begin() + 1, command.end()),
                     scratch_->path(), adapterGroup_.id());
    if (!adapter) {
        ADD_FAILURE() << "cannot start ulvex-sim plc-adapter";
        return nullptr;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (adapter->errorOutput().find("listening on") == std::string::npos) {
        if (auto ended = adapter->waitFor(std::chrono::milliseconds(0))) {
            ADD_FAILURE() << "plc-adapter ended (" << ended->code << "): " << ended->err;
            return nullptr;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "plc-adapter does not listen: " << adapter->errorOutput();
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return adapter;
}

}  // namespace ulvex::testing
