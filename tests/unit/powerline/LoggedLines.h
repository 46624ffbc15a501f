#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/log_line.h"

namespace ulvex::testing {

// Each entry the sink took, as "LEVEL [CATEGORY] message".
inline std::vector<std::string> loggedLines(const platform::log::CaptureSink& sink) {
    std::vector<std::string> lines;
    for (const auto& entry : sink.entries())
        lines.push_back(std::string(platform::log::levelName(entry.level)) + " [" + entry.category +
                        "] " + entry.message);
    return lines;
}

// What the lines log once written, in their order. The fallback logger has a category of its
// own, so a line that lost its logger shows.
inline std::vector<std::string> loggedLines(const std::vector<platform::log::Line>& lines) {
    auto capture = std::make_shared<platform::log::CaptureSink>();
    auto sink = platform::log::scopedSink(capture);
    const platform::log::Logger fallback("test", "Fallback");
    for (const auto& line : lines)
        line.writeTo(fallback);
    return loggedLines(*capture);
}

}  // namespace ulvex::testing
