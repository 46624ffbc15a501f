#include "app/HelperServiceDelegate.h"

#include "service/HelperService.h"
#include "service/StaticLog.h"
#include "service/UlvexHelperConstants.h"

namespace ulvex {

HelperServiceDelegate::HelperServiceDelegate(
    std::shared_ptr<const platform::xpc::ExportedInterface> exportedInterface)
    : log(service::makeLogger("Listener")), exportedInterface_(std::move(exportedInterface)) {}

bool HelperServiceDelegate::shouldAcceptNewConnection(
    platform::xpc::Listener&, const std::shared_ptr<platform::xpc::Connection>& connection) {
    // From here on every message is checked against the requirement before any method runs.
    connection->setCodeSigningRequirement(UlvexHelperConstants::clientCodeRequirement);
    connection->setClientGroup(UlvexHelperConstants::clientGroupID);
    connection->setExportedInterface(exportedInterface_);
    uid_t uid = connection->effectiveUserIdentifier();
    connection->setExportedObject(std::make_shared<HelperService>(uid));
    platform::log::Logger handlerLog = log;
    connection->setInvalidationHandler(
        [handlerLog] { handlerLog.debug("Connection invalidated"); });
    connection->setInterruptionHandler(
        [handlerLog] { handlerLog.debug("Connection interrupted"); });
    connection->resume();
    log.notice("Accepted XPC connection");
    return true;
}

}  // namespace ulvex
