// readPowerlineTopologyWithInterfaceName:reply: — the probe for the client, answered as JSON.
#include "powerline/ReadPowerlineTopology.h"

#include "netconfig/Validators.h"
#include "platform/dispatch.h"
#include "powerline/PowerlineProbe.h"

namespace ulvex {

namespace powerline {

namespace {
constexpr std::int64_t listenWindowMillis = 1000;
}  // namespace

TopologyOutcome topologyOutcome(const std::string& interfaceName, platform::bpf::System& system) {
    auto [result, lines] = PowerlineProbe::probe(interfaceName, listenWindowMillis, system);
    if (!result) {
        const auto& failure = result.error();
        lines.push_back(
            service::LogLine::error("readPowerlineTopology(%{public}s) failed: %{public}s",
                                    interfaceName, failure.description));
        return TopologyOutcome(std::move(lines), std::nullopt, failure.description);
    }
    auto encoded = result->encodedJSON();
    if (!encoded)
        return TopologyOutcome(std::move(lines), std::nullopt,
                               "Encoding the reading failed: " + encoded.error().message);
    return TopologyOutcome(std::move(lines), std::move(*encoded), std::nullopt);
}

}  // namespace powerline

// A refusal answers at once; the probe's outcome later, from a worker.
void HelperService::readPowerlineTopology(std::string interfaceName, OptionalDataReply reply) {
    if (!netconfig::isValidBSDName(interfaceName))
        return powerline::TopologyOutcome(std::nullopt, "Invalid interface name.")
            .report(log, reply);
    // The probe listens for well over a second: it answers from a worker, not this queue.
    auto box = std::make_shared<UncheckedDataReplyBox>(UncheckedDataReplyBox{std::move(reply)});
    platform::dispatch::async(platform::dispatch::Priority::UserInitiated,
                              [box, log = log, interfaceName = std::move(interfaceName)] {
                                  powerline::topologyOutcome(interfaceName).report(log, box->reply);
                              });
}

}  // namespace ulvex
