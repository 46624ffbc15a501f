#include "core/Faults.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/CallLog.h"
#include "core/State.h"

namespace ulvex::sim {
namespace {

using nlohmann::json;

constexpr const char* faultsFacility = "faults";

// A text to print as it is, UTF-8 or not: bytes that JSON cannot hold as a string are kept as
// a list of numbers.
json printedText(const std::string& text) {
    try {
        (void)json(text).dump();
        return text;
    } catch (const json::exception&) {
        json bytes = json::array();
        for (unsigned char byte : text)
            bytes.push_back(byte);
        return bytes;
    }
}

std::string printedText(const json& entry, const char* key) {
    auto found = entry.find(key);
    if (found == entry.end()) return "";
    if (found->is_string()) return found->get<std::string>();
    std::string text;
    if (found->is_array())
        for (const auto& byte : *found)
            text += static_cast<char>(byte.get<unsigned>() & 0xff);
    return text;
}

json toJson(const Fault& fault) {
    json entry{{"tool", fault.tool},
               {"exit", fault.exit},
               {"stdout", printedText(fault.stdoutText)},
               {"stderr", printedText(fault.stderrText)},
               {"delayMs", fault.delayMs},
               {"hang", fault.hang},
               {"ignoreTerm", fault.ignoreTerm}};
    entry["args"] = fault.args ? json(*fault.args) : json(nullptr);
    entry["times"] = fault.times ? json(*fault.times) : json(nullptr);
    entry["skip"] = fault.skip;
    return entry;
}

Fault fromJson(const json& entry) {
    Fault fault;
    fault.tool = entry.value("tool", std::string());
    if (entry.contains("args") && entry["args"].is_array())
        fault.args = entry["args"].get<std::vector<std::string>>();
    fault.exit = entry.value("exit", 0);
    fault.stdoutText = printedText(entry, "stdout");
    fault.stderrText = printedText(entry, "stderr");
    fault.delayMs = entry.value("delayMs", 0);
    fault.hang = entry.value("hang", false);
    fault.ignoreTerm = entry.value("ignoreTerm", false);
    if (entry.contains("times") && entry["times"].is_number_integer())
        fault.times = entry["times"].get<int>();
    fault.skip = entry.value("skip", 0);
    return fault;
}

void writeAll(int fd, const std::string& text) {
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n <= 0) return;
        rest.remove_prefix(static_cast<size_t>(n));
    }
}

std::optional<int> answerWithFault(const ToolCall& call) {
    auto fault = takeFault(call);
    if (!fault) return std::nullopt;
    if (fault->ignoreTerm) ::signal(SIGTERM, SIG_IGN);
    // A caller that feeds a ruleset on stdin ("-f -") still gets it read, so the call log
    // shows what it tried to load.
    for (const auto& arg : call.args)
        if (arg == "-") {
            toolStdin();
            break;
        }
    if (fault->delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
    writeAll(1, fault->stdoutText);
    writeAll(2, fault->stderrText);
    if (fault->hang) {
        recordCall(call, std::nullopt);  // it never gets to the after-hooks
        for (;;)
            ::pause();
    }
    return fault->exit;
}

const ToolHooksRegistration hooks(answerWithFault, nullptr);

}  // namespace

Expected<void> addFault(const std::string& root, const Fault& fault) {
    return updateState(root, faultsFacility, [&](json& record) {
        if (!record.is_object()) record = json{{"faults", json::array()}};
        record["faults"].push_back(toJson(fault));
    });
}

Expected<void> clearFaults(const std::string& root) {
    return updateState(root, faultsFacility, [](json& record) {
        record = json{{"faults", json::array()}};
    });
}

// A count that is not written back lets the fault strike again: said on standard error.
void reportLostCount(const Expected<void>& committed) {
    if (!committed)
        std::cerr << "ulvex-sim: could not record what is left of a fault: "
                  << committed.error().message << "\n";
}

std::optional<Fault> takeFault(const ToolCall& call) {
    // Most calls meet no fault: look without the lock first.
    json current = readState(call.root, faultsFacility);
    if (!current.is_object() || current.value("faults", json::array()).empty()) return std::nullopt;
    auto state = LockedState::take(call.root, faultsFacility);
    if (!state || !state->value().is_object()) return std::nullopt;
    auto& list = state->value()["faults"];
    for (size_t i = 0; i < list.size(); ++i) {
        Fault fault = fromJson(list[i]);
        if (fault.tool != call.tool) continue;
        if (fault.args && *fault.args != call.args) continue;
        if (fault.skip > 0) {
            // This call runs as usual; the ones after it meet the fault.
            list[i]["skip"] = fault.skip - 1;
            reportLostCount(state->commit());
            continue;
        }
        if (fault.times) {
            if (*fault.times <= 1)
                list.erase(i);
            else
                list[i]["times"] = *fault.times - 1;
            reportLostCount(state->commit());
        }
        return fault;
    }
    return std::nullopt;
}

}  // namespace ulvex::sim
