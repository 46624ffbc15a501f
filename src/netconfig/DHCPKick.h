#pragma once

#include <vector>

#include "service/ReplyOutcome.h"

// After pf changes that may have cut the network (a proven Hard Kill lift, the uninstall):
// asks the configuration daemon to refresh every interface `ipconfig getiflist` lists, so DHCP
// leases are renewed at once rather than at their next retry. Never fails and is bounded: 3 s
// for the list (plus the runner's kill grace), no new refresh after `dhcpNudgeBudget` (10 s)
// from the start. Call it outside the pf lock. Returns what it did, for the caller to log
// (category "HardKill"); logs nothing itself.
namespace ulvex::netconfig {

[[nodiscard]] std::vector<service::LogLine> kickDHCPRenewal();

}  // namespace ulvex::netconfig
