#include "core/CallLog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include <nlohmann/json.hpp>

#include "core/State.h"

namespace ulvex::sim {

namespace {

std::map<std::string, ArgumentMask>& masks() {
    static auto* table = new std::map<std::string, ArgumentMask>;
    return *table;
}

std::vector<std::string> loggedArguments(const ToolCall& call) {
    auto mask = masks().find(call.tool);
    return mask == masks().end() ? call.args : mask->second(call.args);
}

}  // namespace

ArgumentMaskRegistration::ArgumentMaskRegistration(std::string macPath, ArgumentMask mask) {
    masks()[std::move(macPath)] = std::move(mask);
}

std::string callLogPath(const std::string& root) {
    return stateDirectory(root) + "/calls.jsonl";
}

void recordCall(const ToolCall& call, std::optional<int> exitStatus) {
    nlohmann::json entry;
    entry["tool"] = call.tool;
    entry["args"] = loggedArguments(call);
    auto input = toolStdinIfRead();
    entry["stdin"] = input ? nlohmann::json(*input) : nlohmann::json(nullptr);
    entry["exit"] = exitStatus ? nlohmann::json(*exitStatus) : nlohmann::json(nullptr);
    // Arguments and input are not always UTF-8: replace what is not, never fail the call.
    std::string line = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    ::mkdir(stateDirectory(call.root).c_str(), 0755);
    int fd =
        ::open(callLogPath(call.root).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // one write per line under the lock: concurrent tools never interleave their lines
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
}

namespace {

const ToolHooksRegistration hooks(nullptr, [](const ToolCall& call, int exitStatus) {
    recordCall(call, exitStatus);
});

}  // namespace
}  // namespace ulvex::sim
