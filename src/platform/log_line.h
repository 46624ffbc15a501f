#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "platform/log.h"

// A line of the log made now and written later: a step notes what happened and returns it, and
// whoever ends the request writes its lines once, in order.
namespace ulvex::platform::log {

class Line {
  public:
    // The format is checked where the line is made, as at a call of the logger.
    template <typename... A>
    static Line info(Format<A...> format, A... args) {
        return Line(Level::Info, format.text(), {toArg(args)...});
    }
    // The unified log's "default" level.
    template <typename... A>
    static Line notice(Format<A...> format, A... args) {
        return Line(Level::Default, format.text(), {toArg(args)...});
    }
    template <typename... A>
    static Line error(Format<A...> format, A... args) {
        return Line(Level::Error, format.text(), {toArg(args)...});
    }

    // The line keeps the category of the step that made it, whoever writes it. Only the address
    // is kept: loggers are long-lived statics, which outlive every line.
    Line boundTo(const Logger& logger) && {
        logger_ = &logger;
        return std::move(*this);
    }

    // Writes to the logger the line is bound to, else to `fallback`.
    void writeTo(const Logger& fallback) const {
        (logger_ != nullptr ? *logger_ : fallback).write(level_, format_, args_);
    }

  private:
    // Formats are literals or constants of a table: the text outlives the line.
    Line(Level level, std::string_view format, std::vector<Arg> args)
        : level_(level), format_(format), args_(std::move(args)) {}

    Level level_;
    std::string_view format_;
    std::vector<Arg> args_;
    const Logger* logger_ = nullptr;
};

}  // namespace ulvex::platform::log
