// setServiceOrder and listServiceOrder: the current set's service order through networksetup.
#include <string>
#include <vector>

#include "netconfig/ArgumentRejections.h"
#include "service/HelperService.h"
#include "service/ProcessRunner.h"

namespace ulvex {

void HelperService::setServiceOrder(std::vector<std::string> orderedServiceNames, BoolReply reply) {
    if (auto rejection = netconfig::validateServiceOrderList(orderedServiceNames)) {
        reply(false, rejection);
        return;
    }
    std::vector<std::string> arguments{"-ordernetworkservices"};
    arguments.insert(arguments.end(), orderedServiceNames.begin(), orderedServiceNames.end());
    auto outcome = service::runNetworksetup(arguments);
    if (outcome.error) {
        log.error("setServiceOrder failed: %{public}s", *outcome.error);
        reply(false, outcome.error);
        return;
    }
    log.notice("service order rewritten — promoted %{public}s (%ld services)",
               orderedServiceNames.front(), orderedServiceNames.size());
    reply(true, std::nullopt);
}

void HelperService::listServiceOrder(OptionalTextReply reply) {
    auto outcome = service::runNetworksetup({"-listnetworkserviceorder"});
    if (outcome.error) {
        log.error("listServiceOrder failed: %{public}s", *outcome.error);
        reply(std::nullopt, outcome.error);
        return;
    }
    reply(std::move(outcome.output), std::nullopt);
}

}  // namespace ulvex
