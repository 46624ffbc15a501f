#pragma once

#include "platform/log.h"

namespace ulvex::service {

// The class-wide logger (category "HardKill") of every class-level operation.
const platform::log::Logger& staticLog();

// A logger of the helper's subsystem with the given category.
platform::log::Logger makeLogger(std::string category);

}  // namespace ulvex::service
