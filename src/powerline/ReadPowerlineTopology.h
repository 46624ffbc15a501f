#pragma once

#include <optional>
#include <string>

#include "platform/bpf.h"
#include "service/HelperService.h"
#include "service/ReplyOutcome.h"

// What readPowerlineTopology answers for a valid interface name, apart from the queue it answers
// from; a test hands in its own System instead of the machine's.
namespace ulvex::powerline {

using TopologyOutcome =
    service::Outcome<std::optional<HelperService::Data>, std::optional<std::string>>;

// The probe's reading as JSON, or why there is none. The lines logged are the probe's notes (in
// the probe's category), then the method's own.
TopologyOutcome topologyOutcome(const std::string& interfaceName,
                                platform::bpf::System& system = platform::bpf::machine());

}  // namespace ulvex::powerline
