#include "service/HelperService.h"

#include "service/StaticLog.h"
#include "service/UlvexHelperConstants.h"

namespace ulvex {

HelperService::HelperService(uid_t peerUID)
    : log(service::makeLogger("Service")), peerUID(peerUID) {}

void HelperService::ping(TextReply reply) {
    reply(std::string(UlvexHelperConstants::expectedHelperVersion));
}

}  // namespace ulvex
