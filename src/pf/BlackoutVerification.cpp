#include "pf/BlackoutVerification.h"

#include <chrono>
#include <memory>

#include "pf/HardKillRecords.h"
#include "pf/HardKillState.h"
#include "pf/PFCommands.h"
#include "pf/RulesetAnalysis.h"
#include "pf/StatePaths.h"
#include "pf/TokenStore.h"
#include "platform/dispatch.h"
#include "platform/unicode.h"
#include "service/ProcessRunner.h"
#include "service/UlvexHelperConstants.h"

namespace ulvex::pf {

const std::vector<ExternalProbe>& externalProbes() {
    static const std::vector<ExternalProbe> probes{
        {"ICMP to 1.1.1.1", "/sbin/ping", {"-c", "1", "-t", "1", "1.1.1.1"}, 4},
        {"ICMPv6 to 2606:4700:4700::1111",
         "/sbin/ping6",
         {"-c", "1", "-i", "1", "2606:4700:4700::1111"},
         4},
        {"TCP to 1.1.1.1:443", "/usr/bin/nc", {"-z", "-G", "2", "-w", "2", "1.1.1.1", "443"}, 5},
    };
    return probes;
}

std::vector<std::string> probesThatGotThrough(const std::vector<ExternalProbe>& probes) {
    // Shared with the work items: the group's wait is what bounds its lifetime here.
    auto collected = std::make_shared<ProbeHits>();
    platform::dispatch::Group group;
    for (const auto& probe : probes) {
        group.enter();
        platform::dispatch::async(platform::dispatch::Priority::Default, [probe, collected,
                                                                          group]() mutable {
            auto result = service::runProcess(probe.path, probe.args, std::nullopt, probe.budget);
            if (result.code == 0) {
                std::lock_guard lock(collected->lock);
                collected->hits.insert(probe.label);
            }
            group.leave();
        });
    }
    // Each item is bounded by its budget and the runner's kill grace.
    while (!group.waitFor(std::chrono::hours(1))) {
    }
    std::vector<std::string> labels;
    for (const auto& probe : probes) {
        std::lock_guard lock(collected->lock);
        if (collected->hits.count(probe.label) != 0) labels.push_back(probe.label);
    }
    return labels;
}

std::vector<std::string> externalProbesThatGotThrough() {
    return probesThatGotThrough(externalProbes());
}

Expected<void> pfIsEnforcing() {
    auto info = runPfctl({"-s", "info"});
    if (info.code != 0 || HardKillState::pfStatusIsEnabled(info.out) != true) {
        return fail("pf is not enforcing — loaded rules block nothing");
    }
    return {};
}

Expected<void> engageIsProven() {
    if (blackoutRuleState() != HardKillState::Rules::loaded) {
        return fail("the blackout rules are not loaded in " + blackoutAnchor);
    }
    if (auto enforcing = pfIsEnforcing(); !enforcing) return enforcing;
    auto hits = externalProbesThatGotThrough();
    if (hits.empty()) return {};
    std::string labels;
    for (const auto& label : hits) {
        if (!labels.empty()) labels += ", ";
        labels += label;
    }
    return fail("traffic still leaves this Mac with the blackout loaded (" + labels +
                ") — this is not a cut");
}

Expected<void> disengageIsProven() {
    const auto rules = blackoutRuleState();
    auto markerRead = hardKillFlagExists();
    if (!markerRead) return fail(markerRead.error().message);
    auto held = allHeldTokens();
    if (!held) return fail(held.error().message);
    const bool marker = *markerRead;
    const bool tokens = !held->empty();
    if (!marker && rules == HardKillState::Rules::absent) {
        if (!tokens) return {};
        return fail(
            "the blackout is gone and you are online, but ULVEX could not give its pf "
            "reference back — pf stays switched on because of ULVEX until this is retried or "
            "the Mac restarts");
    }
    if (rules == HardKillState::Rules::loaded) {
        return fail("the blackout ruleset is still loaded after the lift");
    }
    if (rules == HardKillState::Rules::unknown) {
        return fail("pf did not answer, so the blackout cannot be confirmed gone");
    }
    return fail("the reboot marker is still on disk, so a restart would re-apply the blackout");
}

std::string liftUnprovenMessage(std::string_view reason) {
    return "ULVEX lifted the blackout but could not confirm it is gone — " + std::string(reason) +
           ". Treat this Mac as possibly still cut off. To be sure, run: sudo " +
           UlvexHelperConstants::rescueScriptPath;
}

std::optional<std::int64_t> pfStateCount() {
    auto result = runPfctl({"-s", "state"});
    if (result.code != 0) return std::nullopt;
    auto text = platform::unicode::trimmedWhiteSpaceAndLineEnds(result.out).value_or("");
    if (text.empty()) return 0;
    std::int64_t lines = 0;
    for (std::string_view rest = text;;) {
        auto at = rest.find('\n');
        if (!rest.substr(0, at).empty()) ++lines;
        if (at == std::string_view::npos) break;
        rest.remove_prefix(at + 1);
    }
    return lines;
}

}  // namespace ulvex::pf
