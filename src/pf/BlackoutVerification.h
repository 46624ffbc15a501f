#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.h"

// Asks pf (pfctl and the probe tools). The dynamic proofs of a Hard Kill: a blackout is reported
// engaged only once it is shown to cut the machine off, and lifted only once it is shown gone. Run
// by the caller with the pf lock held; nothing here logs of its own (the runner logs its timeouts,
// blackoutRuleState a pf that does not answer).
namespace ulvex::pf {

// One outbound connectivity probe; it gets through when its tool exits 0 within its budget.
struct ExternalProbe {
    std::string label;
    std::string path;
    std::vector<std::string> args;
    double budget;  // seconds
};

// ICMP, ICMPv6 and TCP 443 to a public resolver, in this order; built once.
const std::vector<ExternalProbe>& externalProbes();

// The labels of the probes that got through, collected by the probes' worker threads during one
// proof.
struct ProbeHits {
    std::mutex lock;
    std::set<std::string> hits;
};

// Runs the probes at once on the global queue, each killed at its own budget, and waits for all
// of them: the proof costs the longest budget, not the sum. Labels in table order.
[[nodiscard]] std::vector<std::string> externalProbesThatGotThrough();
[[nodiscard]] std::vector<std::string> probesThatGotThrough(
    const std::vector<ExternalProbe>& probes);

// Succeeds when pf reports itself enabled; a status that cannot be read counts as not enforcing.
[[nodiscard]] Expected<void> pfIsEnforcing();
// Succeeds when the blackout is proven complete: the catch-all is loaded, pf is enforcing and no
// probe gets out. Otherwise fails with why not.
[[nodiscard]] Expected<void> engageIsProven();
// Succeeds when the blackout is proven gone: catch-all absent, no reboot marker, no recorded
// reference. Otherwise fails with why not.
[[nodiscard]] Expected<void> disengageIsProven();
// What the client sees when disengageIsProven gave `reason`: it names the rescue script.
std::string liftUnprovenMessage(std::string_view reason);

// The entries of pf's state table; absent when pf did not answer.
std::optional<std::int64_t> pfStateCount();

}  // namespace ulvex::pf
