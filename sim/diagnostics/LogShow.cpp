// /usr/bin/log of the simulated Mac: `log show` prints the entries of the simulated unified log
// in its default columns (timestamp, thread, type, activity, PID, TTL, then process, sender,
// subsystem and message) or the way `--style syslog` lays them out, limited by --last, the
// levels (--info, --debug) and a predicate of comparisons joined by AND
// ("process == \"NEIKEv2Provider\"").
#include <time.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/Registry.h"
#include "diagnostics/LogStore.h"

namespace ulvex::sim::unifiedlog {
namespace {

constexpr int exitUsage = 64;

struct Comparison {
    std::string key;  // process, subsystem, category
    bool equal = true;
    std::string value;
};

std::optional<double> seconds(const std::string& text) {
    if (text.empty()) return std::nullopt;
    double scale = 1;
    std::string number = text;
    switch (text.back()) {
        case 's':
            number.pop_back();
            break;
        case 'm':
            scale = 60;
            number.pop_back();
            break;
        case 'h':
            scale = 3600;
            number.pop_back();
            break;
        case 'd':
            scale = 86400;
            number.pop_back();
            break;
        default:
            break;
    }
    try {
        size_t used = 0;
        double value = std::stod(number, &used);
        if (used != number.size() || !(value >= 0)) return std::nullopt;
        return value * scale;
    } catch (...) {
        return std::nullopt;
    }
}

// KEY OP "VALUE" [AND KEY OP "VALUE"]…, OP one of ==, =, !=; values in double or single quotes.
std::optional<std::vector<Comparison>> parsePredicate(const std::string& text) {
    std::vector<Comparison> comparisons;
    size_t i = 0;
    auto skipSpaces = [&] {
        while (i < text.size() && text[i] == ' ')
            ++i;
    };
    for (;;) {
        skipSpaces();
        Comparison comparison;
        while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) != 0))
            comparison.key += text[i++];
        if (comparison.key != "process" && comparison.key != "subsystem" &&
            comparison.key != "category")
            return std::nullopt;
        skipSpaces();
        if (text.compare(i, 2, "==") == 0) {
            i += 2;
        } else if (text.compare(i, 2, "!=") == 0) {
            comparison.equal = false;
            i += 2;
        } else if (text.compare(i, 1, "=") == 0) {
            i += 1;
        } else {
            return std::nullopt;
        }
        skipSpaces();
        if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) return std::nullopt;
        const char quote = text[i++];
        const size_t close = text.find(quote, i);
        if (close == std::string::npos) return std::nullopt;
        comparison.value = text.substr(i, close - i);
        i = close + 1;
        comparisons.push_back(comparison);
        skipSpaces();
        if (i == text.size()) return comparisons;
        if (text.compare(i, 3, "AND") == 0) {
            i += 3;
        } else if (text.compare(i, 2, "&&") == 0) {
            i += 2;
        } else {
            return std::nullopt;
        }
    }
}

bool matches(const Entry& entry, const std::vector<Comparison>& predicate) {
    for (const auto& comparison : predicate) {
        const std::string& field = comparison.key == "process"     ? entry.process
                                   : comparison.key == "subsystem" ? entry.subsystem
                                                                   : entry.category;
        if ((field == comparison.value) != comparison.equal) return false;
    }
    return true;
}

std::string canonical(const std::vector<Comparison>& predicate) {
    std::string text;
    for (const auto& comparison : predicate) {
        if (!text.empty()) text += " AND ";
        text += comparison.key + (comparison.equal ? " == \"" : " != \"") + comparison.value + "\"";
    }
    return text;
}

// "2024-05-02 14:03:07.123456+0200": local time with microseconds and the zone's offset.
std::string timestamp(double time) {
    const double whole = std::floor(time);
    const time_t seconds = static_cast<time_t>(whole);
    int micros = static_cast<int>(std::lround((time - whole) * 1e6));
    if (micros > 999999) micros = 999999;
    struct tm local {};
    localtime_r(&seconds, &local);
    char date[32], zone[8], text[64];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
    std::strftime(zone, sizeof zone, "%z", &local);
    std::snprintf(text, sizeof text, "%s.%06d%s", date, micros, zone);
    return text;
}

std::string syslogLine(const Entry& entry) {
    std::string line = timestamp(entry.time) + "  localhost " + entry.process + "[" +
                       std::to_string(entry.pid) + "]: ";
    if (!entry.sender.empty()) line += "(" + entry.sender + ") ";
    if (!entry.subsystem.empty()) line += "[" + entry.subsystem + ":" + entry.category + "] ";
    return line + entry.message;
}

// The default style: "%-31s %-10s %-11s %-20s %-6d %-4d" columns, then "process: (sender)
// [subsystem:category] message".
std::string defaultLine(const Entry& entry, std::size_t index) {
    std::string type = entry.level;
    if (!type.empty())
        type[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(type[0])));
    char thread[24], columns[160];
    std::snprintf(thread, sizeof thread, "0x%zx", 0x1a2b0 + index);
    std::snprintf(columns, sizeof columns, "%-31s %-10s %-11s %-20s %-6d %-4d ",
                  timestamp(entry.time).c_str(), thread, type.c_str(), "0x0", entry.pid, 0);
    std::string line = std::string(columns) + entry.process + ": ";
    if (!entry.sender.empty()) line += "(" + entry.sender + ") ";
    if (!entry.subsystem.empty()) line += "[" + entry.subsystem + ":" + entry.category + "] ";
    return line + entry.message;
}

int usage(const std::string& problem) {
    std::cerr << "log: " << problem << "\n"
              << "usage: log show [--last <num>[s|m|h|d]] [--info] [--debug] "
                 "[--predicate <filter>] [--style default|syslog]\n";
    return exitUsage;
}

int logShow(const ToolCall& call) {
    const auto& args = call.args;
    if (args.empty() || args[0] != "show") {
        return usage(args.empty() ? "no command given"
                                  : "the simulated Mac's log only shows: " + args[0]);
    }
    std::optional<double> last;
    bool info = false, debug = false;
    std::optional<std::vector<Comparison>> predicate;
    bool syslogStyle = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& option = args[i];
        if (option == "--info") {
            info = true;
        } else if (option == "--debug") {
            debug = true;
        } else if (option == "--last" && i + 1 < args.size()) {
            last = seconds(args[++i]);
            if (!last) return usage("invalid --last value: " + args[i]);
        } else if (option == "--predicate" && i + 1 < args.size()) {
            predicate = parsePredicate(args[++i]);
            if (!predicate) return usage("Couldn't parse predicate: " + args[i]);
        } else if (option == "--style" && i + 1 < args.size()) {
            const std::string& style = args[++i];
            if (style != "syslog" && style != "default")
                return usage("the simulated Mac's log prints only the default and syslog styles");
            syslogStyle = style == "syslog";
        } else {
            return usage("unknown or incomplete option: " + option);
        }
    }
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (predicate)
        std::cout << "Filtering the log data using \"" << canonical(*predicate) << "\"\n";
    if (!info && !debug)
        std::cout << "Skipping info and debug messages, pass --info and/or --debug to include.\n";
    else if (!debug)
        std::cout << "Skipping debug messages, pass --debug to include.\n";
    else if (!info)
        std::cout << "Skipping info messages, pass --info to include.\n";
    std::cout << (syslogStyle ? "Timestamp                       (process)[PID]\n"
                              : "Timestamp                       Thread     Type        Activity "
                                "            PID    TTL  \n");
    std::size_t index = 0;
    for (const auto& entry : readEntries(call.root)) {
        ++index;
        if (last && (entry.time < now - *last || entry.time > now)) continue;
        if ((entry.level == "info" && !info) || (entry.level == "debug" && !debug)) continue;
        if (predicate && !matches(entry, *predicate)) continue;
        std::cout << (syslogStyle ? syslogLine(entry) : defaultLine(entry, index)) << "\n";
    }
    return 0;
}

const ToolRegistration logTool("/usr/bin/log", [](const ToolCall& call) {
    try {
        return logShow(call);
    } catch (const std::exception& e) {
        std::cerr << "log: " << e.what() << "\n";
        return 1;
    }
});

}  // namespace
}  // namespace ulvex::sim::unifiedlog
