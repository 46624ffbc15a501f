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
    if (!outcome) {
        log.error("setServiceOrder failed: %{public}s", outcome.error().message);
        reply(false, outcome.error().message);
        return;
    }
    log.notice("service order rewritten — promoted %{public}s (%ld services)",
               orderedServiceNames.front(), orderedServiceNames.size());
    reply(true, std::nullopt);
}

void HelperService::listServiceOrder(OptionalTextReply reply) {
    auto outcome = service::runNetworksetup({"-listnetworkserviceorder"});
    if (!outcome) {
        log.error("listServiceOrder failed: %{public}s", outcome.error().message);
        reply(std::nullopt, outcome.error().message);
        return;
    }
    reply(std::move(*outcome), std::nullopt);
}

}  // namespace ulvex
