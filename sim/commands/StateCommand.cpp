// ulvex-sim state ROOT [FACILITY] [--set /POINTER=JSON]...
// Prints the machine state as JSON (one facility, or all of them keyed by name). --set changes
// one member of a facility's record first (a value that is not JSON is taken as text), e.g.
// `state ROOT net --set /pathMTU=1400`.
#include <iostream>

#include "commands/CommandSupport.h"
#include "core/Registry.h"
#include "core/State.h"

namespace ulvex::sim {
namespace {

using nlohmann::json;

int stateCommand(const std::vector<std::string>& args) {
    if (args.empty()) {
        std::cerr << "usage: ulvex-sim state ROOT [FACILITY] [--set /POINTER=JSON]...\n";
        return 2;
    }
    auto root = openRoot("state", args[0]);
    if (!root) return 1;
    std::optional<std::string> facility;
    std::vector<std::pair<std::string, json>> changes;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--set" && i + 1 < args.size()) {
            const std::string& change = args[++i];
            auto equals = change.find('=');
            if (equals == std::string::npos || change.empty() || change[0] != '/') {
                std::cerr << "ulvex-sim state: --set needs /POINTER=VALUE\n";
                return 2;
            }
            auto value = json::parse(change.substr(equals + 1), nullptr, false);
            if (value.is_discarded()) value = change.substr(equals + 1);
            changes.emplace_back(change.substr(0, equals), value);
        } else if (!facility && args[i].rfind("--", 0) != 0) {
            facility = args[i];
        } else {
            std::cerr << "ulvex-sim state: unexpected " << args[i] << "\n";
            return 2;
        }
    }
    if (!changes.empty()) {
        if (!facility) {
            std::cerr << "ulvex-sim state: --set needs a FACILITY\n";
            return 2;
        }
        std::optional<std::string> failure;
        auto updated = updateState(*root, *facility, [&](json& record) {
            if (record.is_null()) record = json::object();
            for (const auto& [pointer, value] : changes) {
                try {
                    record[json::json_pointer(pointer)] = value;
                } catch (const std::exception& e) {
                    failure = e.what();
                }
            }
        });
        if (!updated || failure) {
            std::cerr << "ulvex-sim state: " << (!updated ? updated.error().message : *failure)
                      << "\n";
            return 1;
        }
    }
    if (facility) {
        std::cout << readState(*root, *facility).dump(2) << "\n";
        return 0;
    }
    json all = json::object();
    for (const auto& name : stateFacilities(*root))
        all[name] = readState(*root, name);
    std::cout << all.dump(2) << "\n";
    return 0;
}

const CommandRegistration command(
    "state", "state ROOT [FACILITY] [--set /POINTER=JSON]  the machine state as JSON",
    stateCommand);

}  // namespace
}  // namespace ulvex::sim
