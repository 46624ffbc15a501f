// setServiceOrder and listServiceOrder: the current set's service order through networksetup.
#include <string>
#include <vector>

#include "netconfig/ArgumentRejections.h"
#include "service/HelperService.h"
#include "service/ProcessRunner.h"
#include "service/ReplyOutcome.h"

namespace ulvex {
namespace {

using service::LogLine;

service::BoolOutcome serviceOrderOutcome(const std::vector<std::string>& orderedServiceNames) {
    if (auto rejection = netconfig::validateServiceOrderList(orderedServiceNames))
        return service::outcome::refused(*rejection);
    std::vector<std::string> arguments{"-ordernetworkservices"};
    arguments.insert(arguments.end(), orderedServiceNames.begin(), orderedServiceNames.end());
    auto ran = service::runNetworksetup(arguments);
    if (!ran) {
        return service::outcome::failed(
            LogLine::error("setServiceOrder failed: %{public}s", ran.error().message),
            ran.error().message);
    }
    return service::outcome::succeeded(
        {LogLine::notice("service order rewritten — promoted %{public}s (%ld services)",
                         orderedServiceNames.front(), orderedServiceNames.size())});
}

service::OptionalTextOutcome listedServiceOrderOutcome() {
    auto listed = service::runNetworksetup({"-listnetworkserviceorder"});
    if (!listed) {
        return {{LogLine::error("listServiceOrder failed: %{public}s", listed.error().message)},
                std::nullopt,
                listed.error().message};
    }
    return service::OptionalTextOutcome(std::move(*listed), std::nullopt);
}

}  // namespace

void HelperService::setServiceOrder(std::vector<std::string> orderedServiceNames, BoolReply reply) {
    serviceOrderOutcome(orderedServiceNames).report(log, reply);
}

void HelperService::listServiceOrder(OptionalTextReply reply) {
    listedServiceOrderOutcome().report(log, reply);
}

}  // namespace ulvex
