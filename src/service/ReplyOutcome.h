#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/log.h"

// How a request that answers (success, message) ends: the last line it logs and the reply that
// follows. The request's steps decide it; its method logs and replies once, from one place.
namespace ulvex::service {

// A line of the log, written when the outcome it ends is reported. Its format is checked where
// the line is made, as at a call of the logger.
class LogLine {
  public:
    template <typename... A>
    static LogLine info(platform::log::Format<A...> format, A... args) {
        return LogLine([format, ... args = std::move(args)](const platform::log::Logger& log) {
            log.info(format, args...);
        });
    }
    template <typename... A>
    static LogLine notice(platform::log::Format<A...> format, A... args) {
        return LogLine([format, ... args = std::move(args)](const platform::log::Logger& log) {
            log.notice(format, args...);
        });
    }
    template <typename... A>
    static LogLine error(platform::log::Format<A...> format, A... args) {
        return LogLine([format, ... args = std::move(args)](const platform::log::Logger& log) {
            log.error(format, args...);
        });
    }

    void writeTo(const platform::log::Logger& log) const { write_(log); }

  private:
    explicit LogLine(std::function<void(const platform::log::Logger&)> write)
        : write_(std::move(write)) {}

    std::function<void(const platform::log::Logger&)> write_;
};

struct ReplyOutcome {
    LogLine line;
    bool success = false;
    std::optional<std::string> message;  // absent on success

    static ReplyOutcome succeeded(LogLine line) { return {std::move(line), true, std::nullopt}; }
    static ReplyOutcome failed(LogLine line, std::string message) {
        return {std::move(line), false, std::move(message)};
    }

    // Logs the line, then replies.
    void report(const platform::log::Logger& log,
                const std::function<void(bool, std::optional<std::string>)>& reply) const {
        line.writeTo(log);
        reply(success, message);
    }
};

}  // namespace ulvex::service
