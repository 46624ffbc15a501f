#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/log.h"
#include "service/HelperService.h"
#include "service/ReplyOutcome.h"
#include "service/StaticLog.h"
#include "support/LoggedSimulatedMac.h"

namespace ulvex::testing {

struct BoolAnswer {
    bool success = false;
    std::optional<std::string> message;
    bool operator==(const BoolAnswer&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const BoolAnswer& answer) {
    return out << "(" << (answer.success ? "true" : "false") << ", "
               << answer.message.value_or("<absent>") << ")";
}

inline BoolAnswer succeeded() {
    return {true, std::nullopt};
}
inline BoolAnswer refused(std::string message) {
    return {false, std::move(message)};
}

// Every tool call so far as its macOS path followed by its arguments.
inline std::vector<std::vector<std::string>> toolLinesOf(const SimulatedMac& mac) {
    std::vector<std::vector<std::string>> lines;
    for (const auto& call : mac.calls()) {
        std::vector<std::string> line{call["tool"].get<std::string>()};
        for (const auto& arg : call["args"])
            line.push_back(arg.get<std::string>());
        lines.push_back(std::move(line));
    }
    return lines;
}

// A request to a method that takes a BoolReply.
using Request = std::function<void(HelperService&, HelperService::BoolReply)>;

// A request, its answer, and the one tool line it runs (empty: it runs none).
struct ToolCase {
    const char* what;
    Request request;
    BoolAnswer answer;
    std::vector<std::string> line;
};

// A fresh simulated Mac as the system root of the protocol methods, with the log captured.
class NetconfigSimulatedMac : public LoggedSimulatedMac {
  protected:
    // Calls a method taking a BoolReply; it must answer exactly once, before returning.
    template <typename Invoke>
    BoolAnswer answer(Invoke invoke) {
        int replies = 0;
        BoolAnswer got;
        invoke(HelperService::BoolReply([&](bool success, std::optional<std::string> message) {
            ++replies;
            got = {success, std::move(message)};
        }));
        EXPECT_EQ(replies, 1);
        return got;
    }

    // Runs the cases in order: each gives its answer and runs its line or no tool at all.
    void expectToolCases(const std::vector<ToolCase>& cases) {
        size_t toolCalls = toolLines().size();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(answer([&](auto reply) { c.request(service, reply); }), c.answer);
            auto lines = toolLines();
            if (c.line.empty()) {
                EXPECT_EQ(lines.size(), toolCalls);
            } else {
                ASSERT_EQ(lines.size(), toolCalls + 1);
                EXPECT_EQ(lines.back(), c.line);
            }
            toolCalls = lines.size();
        }
    }

    std::vector<std::vector<std::string>> toolLines() const { return toolLinesOf(mac); }

    // Another fresh Mac as the system root (for a table of cases), after `ulvex-sim` commands
    // (each given without ROOT).
    std::unique_ptr<SimulatedMac> freshMac(const std::vector<std::vector<std::string>>& setup) {
        auto fresh = std::make_unique<SimulatedMac>();
        EXPECT_TRUE(fresh->ready());
        fresh->useAsSystemRoot();
        for (const auto& command : setup) {
            auto result = fresh->sim(command[0],
                                     std::vector<std::string>(command.begin() + 1, command.end()));
            EXPECT_EQ(result.code, 0) << result.err;
        }
        return fresh;
    }

    // Lines a step returned, logged as its caller logs them: each keeps its own category.
    static void writeLines(const std::vector<service::LogLine>& lines) {
        const auto caller = service::makeLogger("Caller");
        for (const auto& line : lines)
            line.writeTo(caller);
    }

    // Log lines as "LEVEL message".
    std::vector<std::string> logLines() const {
        std::vector<std::string> lines;
        for (const auto& entry : capture->entries())
            lines.push_back(std::string(platform::log::levelName(entry.level)) + " " +
                            entry.message);
        return lines;
    }

    nlohmann::json sc() const { return mac.state("sc"); }
    std::string currentSetID() const {
        return sc()["preferences"]["CurrentSet"].get<std::string>().substr(6);
    }

    HelperService service{501};
};

}  // namespace ulvex::testing
