#include "diagnostics/LogStore.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/State.h"

namespace ulvex::sim::unifiedlog {
namespace {

using nlohmann::json;

constexpr const char* logFacility = "log";

json toJson(const Entry& entry) {
    return json{{"time", entry.time},         {"process", entry.process},
                {"pid", entry.pid},           {"level", entry.level},
                {"sender", entry.sender},     {"subsystem", entry.subsystem},
                {"category", entry.category}, {"message", entry.message}};
}

Entry fromJson(const json& item) {
    Entry entry;
    entry.time = item.value("time", 0.0);
    entry.process = item.value("process", entry.process);
    entry.pid = item.value("pid", entry.pid);
    entry.level = item.value("level", entry.level);
    entry.sender = item.value("sender", std::string());
    entry.subsystem = item.value("subsystem", std::string());
    entry.category = item.value("category", std::string());
    entry.message = item.value("message", std::string());
    return entry;
}

}  // namespace

bool isLevel(const std::string& level) {
    return level == "default" || level == "info" || level == "debug" || level == "error" ||
           level == "fault";
}

Expected<void> addEntries(const std::string& root, const std::vector<Entry>& entries) {
    return updateState(root, logFacility, [&](json& record) {
        if (!record.is_object() || !record["entries"].is_array())
            record = json{{"entries", json::array()}};
        for (const auto& entry : entries)
            record["entries"].push_back(toJson(entry));
    });
}

Expected<void> clearEntries(const std::string& root) {
    return updateState(root, logFacility, [](json& record) {
        record = json{{"entries", json::array()}};
    });
}

std::vector<Entry> readEntries(const std::string& root) {
    std::vector<Entry> entries;
    const json record = readState(root, logFacility);
    if (!record.is_object() || !record.contains("entries") || !record["entries"].is_array())
        return entries;
    for (const auto& item : record["entries"])
        if (item.is_object()) entries.push_back(fromJson(item));
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.time < b.time; });
    return entries;
}

}  // namespace ulvex::sim::unifiedlog
