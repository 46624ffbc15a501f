// Compiled by ctest, once per case: each format that does not fit its arguments must stop the
// build, and the fitting ones must compile, so the refusals come from the check itself.
#include <string>

#include "platform/log.h"

using ulvex::platform::log::Logger;

void lines(const Logger& log, const std::string& name, int code, double millis) {
#if defined(FITTING)
    log.error("%{public}s exited %d after %.1f ms (%{bool}d) 100%%", name, code, millis, true);
    log.notice("no arguments");
    constexpr ulvex::platform::log::Format<std::string> row = "removed %s";
    log.info(row, name);
#elif defined(TOO_FEW_ARGUMENTS)
    log.error("%{public}s exited %d", name);
#elif defined(TOO_MANY_ARGUMENTS)
    log.error("%{public}s exited", name, code);
#elif defined(NUMBER_FOR_TEXT)
    log.error("%{public}s exited", code);
#elif defined(TEXT_FOR_NUMBER)
    log.error("exited %d", name);
#elif defined(INTEGER_FOR_FLOATING)
    log.error("took %f ms", code);
#elif defined(UNKNOWN_PLACEHOLDER)
    log.error("exited %y", code);
#endif
}
