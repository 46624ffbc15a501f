#include "app/HelperService.h"

#include "app/StaticLog.h"
#include "app/UlvexHelperConstants.h"

namespace ulvex {

HelperService::HelperService(uid_t peerUID) : log(app::makeLogger("Service")), peerUID(peerUID) {}

void HelperService::ping(TextReply reply) {
    reply(std::string(UlvexHelperConstants::expectedHelperVersion));
}

}  // namespace ulvex
