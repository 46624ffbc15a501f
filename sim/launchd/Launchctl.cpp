// /bin/launchctl of the simulated Mac: "bootout system/LABEL" unloads the service that
// `ulvex-sim launchd` holds — the helper is stopped, not restarted, and the socket goes.
#include <signal.h>

#include <chrono>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/Registry.h"
#include "core/State.h"
#include "launchd/LaunchdRecord.h"

namespace ulvex::sim {

Expected<void> writeLaunchdRecord(const std::string& root, const LaunchdRecord& record) {
    return updateState(root, launchdFacility, [&](nlohmann::json& value) {
        value = {{"label", record.label},
                 {"pid", record.pid},
                 {"loaded", record.loaded},
                 {"down", record.down}};
    });
}

std::optional<LaunchdRecord> readLaunchdRecord(const std::string& root) {
    auto value = readState(root, launchdFacility);
    if (!value.is_object() || !value["label"].is_string() || !value["pid"].is_number_integer() ||
        !value["loaded"].is_boolean()) {
        return std::nullopt;
    }
    return LaunchdRecord{value["label"].get<std::string>(), value["pid"].get<pid_t>(),
                         value["loaded"].get<bool>(), value.value("down", false)};
}

namespace {

bool loaded(const std::string& root, const std::string& label) {
    auto record = readLaunchdRecord(root);
    return record && record->label == label && record->loaded && ::kill(record->pid, 0) == 0;
}

int bootout(const ToolCall& call, const std::string& label) {
    auto record = readLaunchdRecord(call.root);
    if (!loaded(call.root, label) || ::kill(record->pid, SIGUSR1) != 0) {
        std::cerr << "Boot-out failed: 3: No such process\n";
        return 3;
    }
    // As launchctl does, returns once the service is gone (launchd grants it 5 s to end).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (loaded(call.root, label)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            std::cerr << "Boot-out failed: 60: Operation timed out\n";
            return 60;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

int launchctl(const ToolCall& call) {
    const auto& a = call.args;
    if (a.size() == 2 && a[0] == "bootout" && a[1].rfind("system/", 0) == 0) {
        return bootout(call, a[1].substr(7));
    }
    std::cerr << "Usage: launchctl bootout system/<service-name>\n";
    return 64;
}

const ToolRegistration tool("/bin/launchctl", launchctl);

}  // namespace
}  // namespace ulvex::sim
