#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/log.h"
#include "platform/log_line.h"

// How a request ends: the lines it logs and the reply that follows. The request's steps decide
// it; its method logs and replies once, from one place.
namespace ulvex::service {

// A line of the log, written when the outcome it ends is reported.
using LogLine = platform::log::Line;

// An outcome for a reply of any shape: the values the reply is called with, in its order
// (Outcome<bool, std::optional<std::string>> for a BoolReply), and the lines logged before it.
template <typename... Values>
struct [[nodiscard]] Outcome {
    std::vector<LogLine> lines;
    std::tuple<Values...> values;

    Outcome(std::vector<LogLine> logged, Values... answer)
        : lines(std::move(logged)), values(std::move(answer)...) {}
    // A reply with nothing logged.
    explicit Outcome(Values... answer) : values(std::move(answer)...) {}

    // Logs the lines in order, then replies.
    template <typename Reply>
    void report(const platform::log::Logger& log, const Reply& reply) const {
        for (const auto& line : lines)
            line.writeTo(log);
        std::apply(reply, values);
    }
};

// The common shapes: a value and, on failure, the message.
using BoolOutcome = Outcome<bool, std::optional<std::string>>;
using DoubleOutcome = Outcome<double, std::optional<std::string>>;
using OptionalTextOutcome = Outcome<std::optional<std::string>, std::optional<std::string>>;

// The three ends of a (success, message) request: a refusal logs nothing, a failure logs its
// line, a success the lines of what it did.
namespace outcome {
inline BoolOutcome refused(std::string message) {
    return BoolOutcome(false, std::optional<std::string>(std::move(message)));
}
inline BoolOutcome failed(LogLine line, std::string message) {
    return BoolOutcome({std::move(line)}, false, std::optional<std::string>(std::move(message)));
}
inline BoolOutcome succeeded(std::vector<LogLine> lines) {
    return BoolOutcome(std::move(lines), true, std::nullopt);
}
}  // namespace outcome

}  // namespace ulvex::service
