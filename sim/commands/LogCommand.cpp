// ulvex-sim log ROOT add [--process NAME] [--pid N] [--level L] [--sender IMAGE]
//                        [--subsystem S] [--category C] [--ago-ms N] [--] MESSAGE... | -
// ulvex-sim log ROOT clear
// Entries of the simulated Mac's unified log, for /usr/bin/log to show: one per MESSAGE, or one
// per line of standard input for "-". They are stamped now, or --ago-ms before now.
#include <chrono>
#include <iostream>
#include <sstream>

#include "commands/CommandSupport.h"
#include "core/Registry.h"
#include "diagnostics/LogStore.h"

namespace ulvex::sim {
namespace {

constexpr const char* usage =
    "usage: ulvex-sim log ROOT add [--process NAME] [--pid N] [--level L] [--sender IMAGE] "
    "[--subsystem S] [--category C] [--ago-ms N] [--] MESSAGE... | -\n"
    "       ulvex-sim log ROOT clear\n";

std::optional<long long> wholeNumber(const std::string& text) {
    return platform::text::signedDecimal<long long>(text, platform::text::PlusSign::allowed);
}

int logCommand(const std::vector<std::string>& args) {
    if (args.size() < 2) {
        std::cerr << usage;
        return 2;
    }
    auto root = openRoot("log", args[0]);
    if (!root) return 1;
    if (args[1] == "clear" && args.size() == 2) {
        if (auto done = unifiedlog::clearEntries(*root); !done) {
            std::cerr << "ulvex-sim log: " << done.error().message << "\n";
            return 1;
        }
        return 0;
    }
    if (args[1] != "add") {
        std::cerr << usage;
        return 2;
    }
    unifiedlog::Entry base;
    long long agoMillis = 0;
    std::vector<std::string> messages;
    bool fromStdin = false;
    bool optionsEnded = false;
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool hasValue = i + 1 < args.size();
        if (optionsEnded || arg.rfind("--", 0) != 0) {
            if (arg == "-" && !optionsEnded)
                fromStdin = true;
            else
                messages.push_back(arg);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "--process" && hasValue) {
            base.process = args[++i];
        } else if (arg == "--sender" && hasValue) {
            base.sender = args[++i];
        } else if (arg == "--subsystem" && hasValue) {
            base.subsystem = args[++i];
        } else if (arg == "--category" && hasValue) {
            base.category = args[++i];
        } else if (arg == "--level" && hasValue && unifiedlog::isLevel(args[i + 1])) {
            base.level = args[++i];
        } else if (arg == "--pid" && hasValue && wholeNumber(args[i + 1])) {
            base.pid = static_cast<int>(*wholeNumber(args[++i]));
        } else if (arg == "--ago-ms" && hasValue && wholeNumber(args[i + 1])) {
            agoMillis = *wholeNumber(args[++i]);
        } else {
            std::cerr << usage;
            return 2;
        }
    }
    if (fromStdin) {
        std::stringstream lines(toolStdin());
        std::string line;
        while (std::getline(lines, line))
            if (!line.empty()) messages.push_back(line);
    }
    if (messages.empty()) {
        std::cerr << usage;
        return 2;
    }
    base.time =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
        static_cast<double>(agoMillis) / 1000.0;
    std::vector<unifiedlog::Entry> entries;
    for (auto& message : messages) {
        unifiedlog::Entry entry = base;
        entry.message = std::move(message);
        entries.push_back(std::move(entry));
    }
    if (auto done = unifiedlog::addEntries(*root, entries); !done) {
        std::cerr << "ulvex-sim log: " << done.error().message << "\n";
        return 1;
    }
    return 0;
}

const CommandRegistration command(
    "log", "log ROOT add [--process P] [--ago-ms N] … MESSAGE...  lines for /usr/bin/log to show",
    logCommand);

}  // namespace
}  // namespace ulvex::sim
