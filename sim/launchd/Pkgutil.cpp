// /usr/sbin/pkgutil of the simulated Mac: the package receipts the installer left ("receipts"
// record), listed ("--pkgs") and forgotten ("--forget ID"). init lays out the helper's own.
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Registry.h"
#include "core/State.h"
#include "service/UlvexHelperConstants.h"

namespace ulvex::sim {
namespace {

const std::string facility = "receipts";

int installReceipt(const std::string& root) {
    auto recorded = updateState(root, facility, [](nlohmann::json& record) {
        record = {{"packages", {UlvexHelperConstants::machServiceName}}};
    });
    if (!recorded) {
        std::cerr << "ulvex-sim init: " << recorded.error().message << "\n";
        return 1;
    }
    return 0;
}

const InitStepRegistration receipt(40, "receipts", installReceipt);

std::vector<std::string> packages(const nlohmann::json& record) {
    std::vector<std::string> names;
    if (record.is_object() && record["packages"].is_array()) {
        for (const auto& name : record["packages"])
            if (name.is_string()) names.push_back(name.get<std::string>());
    }
    return names;
}

int forget(const ToolCall& call, const std::string& id) {
    auto state = LockedState::take(call.root, facility);
    if (!state) {
        std::cerr << "pkgutil: " << state.error().message << "\n";
        return 1;
    }
    auto names = packages(state->value());
    auto at = std::find(names.begin(), names.end(), id);
    if (at == names.end()) {
        std::cerr << "No receipt for '" << id << "' found at '/'.\n";
        return 1;
    }
    names.erase(at);
    state->value() = {{"packages", names}};
    if (auto committed = state->commit(); !committed) {
        std::cerr << "pkgutil: " << committed.error().message << "\n";
        return 1;
    }
    std::cout << "Forgot package '" << id << "' on '/'.\n";
    return 0;
}

int pkgutil(const ToolCall& call) {
    const auto& a = call.args;
    if (a.size() == 2 && a[0] == "--forget") return forget(call, a[1]);
    if (a.size() == 1 && a[0] == "--pkgs") {
        for (const auto& name : packages(readState(call.root, facility)))
            std::cout << name << "\n";
        return 0;
    }
    std::cerr << "Usage: pkgutil [options] [commands]\n  --pkgs\n  --forget PACKAGE_ID\n";
    return 1;
}

const ToolRegistration tool("/usr/sbin/pkgutil", pkgutil);

}  // namespace
}  // namespace ulvex::sim
