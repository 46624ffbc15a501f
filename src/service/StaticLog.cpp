#include "service/StaticLog.h"

#include "service/UlvexHelperConstants.h"

namespace ulvex::service {

const platform::log::Logger& staticLog() {
    static const platform::log::Logger logger(UlvexHelperConstants::machServiceName, "HardKill");
    return logger;
}

platform::log::Logger makeLogger(std::string category) {
    return platform::log::Logger(UlvexHelperConstants::machServiceName, std::move(category));
}

}  // namespace ulvex::service
