// readPowerlineTopologyWithInterfaceName:reply: — the probe for the client, answered as JSON.
#include "netconfig/Validators.h"
#include "platform/dispatch.h"
#include "powerline/PowerlineProbe.h"
#include "service/HelperService.h"
#include "service/ReplyOutcome.h"

namespace ulvex {

namespace {

constexpr std::int64_t listenWindowMillis = 1000;

using DataOutcome =
    service::Outcome<std::optional<HelperService::Data>, std::optional<std::string>>;

// The probe's reading as JSON, or why there is none.
DataOutcome topologyOutcome(const std::string& interfaceName) {
    auto result = powerline::PowerlineProbe::probe(interfaceName, listenWindowMillis);
    if (!result) {
        const auto& failure = result.error();
        return DataOutcome(
            {service::LogLine::error("readPowerlineTopology(%{public}s) failed: %{public}s",
                                     interfaceName, failure.description)},
            std::nullopt, failure.description);
    }
    auto encoded = result->encodedJSON();
    if (!encoded)
        return DataOutcome(std::nullopt, "Encoding the reading failed: " + encoded.error().message);
    return DataOutcome(std::move(*encoded), std::nullopt);
}

}  // namespace

// A refusal answers at once; the probe's outcome later, from a worker.
void HelperService::readPowerlineTopology(std::string interfaceName, OptionalDataReply reply) {
    if (!netconfig::isValidBSDName(interfaceName))
        return DataOutcome(std::nullopt, "Invalid interface name.").report(log, reply);
    // The probe listens for well over a second: it answers from a worker, not this queue.
    auto box = std::make_shared<UncheckedDataReplyBox>(UncheckedDataReplyBox{std::move(reply)});
    platform::dispatch::async(platform::dispatch::Priority::UserInitiated,
                              [box, log = log, interfaceName = std::move(interfaceName)] {
                                  topologyOutcome(interfaceName).report(log, box->reply);
                              });
}

}  // namespace ulvex
