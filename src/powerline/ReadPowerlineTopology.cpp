// readPowerlineTopologyWithInterfaceName:reply: — the probe for the client, answered as JSON.
#include "netconfig/Validators.h"
#include "platform/dispatch.h"
#include "powerline/PowerlineProbe.h"
#include "service/HelperService.h"

namespace ulvex {

namespace {
constexpr std::int64_t listenWindowMillis = 1000;
}  // namespace

void HelperService::readPowerlineTopology(std::string interfaceName, OptionalDataReply reply) {
    if (!netconfig::isValidBSDName(interfaceName)) {
        reply(std::nullopt, "Invalid interface name.");
        return;
    }
    // The probe listens for well over a second: it answers from a worker, not this queue.
    auto box = std::make_shared<UncheckedDataReplyBox>(UncheckedDataReplyBox{std::move(reply)});
    platform::dispatch::async(
        platform::dispatch::Priority::UserInitiated,
        [box, log = log, interfaceName = std::move(interfaceName)] {
            auto result = powerline::PowerlineProbe::probe(interfaceName, listenWindowMillis);
            if (!result) {
                const auto* failure = &result.error();
                log.error("readPowerlineTopology(%{public}s) failed: %{public}s", interfaceName,
                          failure->description);
                box->reply(std::nullopt, failure->description);
                return;
            }
            auto encoded = result->encodedJSON();
            if (!encoded) {
                box->reply(std::nullopt, "Encoding the reading failed: " + encoded.error().message);
                return;
            }
            box->reply(std::move(*encoded), std::nullopt);
        });
}

}  // namespace ulvex
