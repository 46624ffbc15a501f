#pragma once

#include <utility>

#include "platform/log.h"
#include "platform/log_line.h"

namespace ulvex::service {

// The class-wide logger (category "HardKill") of every class-level operation.
const platform::log::Logger& staticLog();

// A logger of the helper's subsystem with the given category.
platform::log::Logger makeLogger(std::string category);

// A line of class-level work, made now and written later under the class-wide logger's category
// whichever logger reports it.
template <typename... A>
platform::log::Line noteNotice(platform::log::Format<A...> format, A... args) {
    return platform::log::Line::notice(format, std::move(args)...).boundTo(staticLog());
}
template <typename... A>
platform::log::Line noteError(platform::log::Format<A...> format, A... args) {
    return platform::log::Line::error(format, std::move(args)...).boundTo(staticLog());
}

}  // namespace ulvex::service
