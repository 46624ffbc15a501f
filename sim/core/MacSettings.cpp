// The "mac" record and the commands that change it:
//   ulvex-sim sip ROOT on|off
//   ulvex-sim waits ROOT real|short
#include "core/MacSettings.h"

#include <iostream>
#include <thread>

#include "commands/CommandSupport.h"
#include "core/Registry.h"
#include "core/State.h"

namespace ulvex::sim {
namespace {

constexpr const char* facility = "mac";

nlohmann::json settings(const std::string& root) {
    auto record = readState(root, facility);
    return record.is_object() ? record : nlohmann::json::object();
}

Expected<void> change(const std::string& root, const char* key, nlohmann::json value) {
    return updateState(root, facility, [&](nlohmann::json& record) {
        if (!record.is_object()) record = nlohmann::json::object();
        record[key] = std::move(value);
    });
}

// `ulvex-sim NAME ROOT FIRST|SECOND`: `apply` is given whether FIRST was chosen.
int switchCommand(const char* name, const char* first, const char* second,
                  const std::vector<std::string>& args,
                  Expected<void> (*apply)(const std::string& root, bool first)) {
    if (args.size() != 2 || (args[1] != first && args[1] != second)) {
        std::cerr << "usage: ulvex-sim " << name << " ROOT " << first << "|" << second << "\n";
        return 2;
    }
    auto root = openRoot(name, args[0]);
    if (!root) return 1;
    if (auto done = apply(*root, args[1] == first); !done) {
        std::cerr << "ulvex-sim " << name << ": " << done.error().message << "\n";
        return 1;
    }
    return 0;
}

int sipCommand(const std::vector<std::string>& args) {
    return switchCommand("sip", "on", "off", args, setIntegrityProtection);
}

int waitsCommand(const std::vector<std::string>& args) {
    return switchCommand("waits", "real", "short", args, [](const std::string& root, bool real) {
        return setWaitScale(root, real ? 1.0 : shortWaitScale);
    });
}

const CommandRegistration sip(
    "sip", "sip ROOT on|off             System Integrity Protection on (stock) or off", sipCommand);
const CommandRegistration waits(
    "waits", "waits ROOT real|short       the probes wait as the real tools (stock) or 1/100 of it",
    waitsCommand);

}  // namespace

bool integrityProtectionOn(const std::string& root) {
    auto value = settings(root).value("sip", true);
    return value;
}

Expected<void> setIntegrityProtection(const std::string& root, bool on) {
    return change(root, "sip", on);
}

double waitScale(const std::string& root) {
    auto record = settings(root);
    auto found = record.find("waitScale");
    if (found == record.end() || !found->is_number()) return 1.0;
    double scale = found->get<double>();
    return scale >= 0 && scale <= 1 ? scale : 1.0;
}

Expected<void> setWaitScale(const std::string& root, double scale) {
    return change(root, "waitScale", scale);
}

ToolClock::ToolClock(const std::string& root)
    : start_(std::chrono::steady_clock::now()), scale_(waitScale(root)) {}

void ToolClock::sleepUntil(double seconds) const {
    if (seconds <= 0) return;
    std::this_thread::sleep_until(start_ +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(seconds * scale_)));
}

}  // namespace ulvex::sim
