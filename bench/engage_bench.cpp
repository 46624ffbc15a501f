// A Hard Kill engage from the client's request to its proven reply, on a simulated Mac whose
// probes wait as the real tools do, and where that time goes: the proof's three probes, each
// alone against the loaded blackout (each is killed at its budget), and the three at once as the
// proof runs them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>

#include "UlvexClient.h"
#include "pf/BlackoutVerification.h"
#include "pf/PFCommands.h"
#include "pf/PFRuleBuilder.h"
#include "service/ProcessRunner.h"
#include "support/HelperOnMac.h"
#include "support/InstalledCopy.h"
#include "support/MacTool.h"

namespace {

using namespace ulvex;
using Clock = std::chrono::steady_clock;

bool setHardKill(client::HelperClient& c, bool engaged) {
    const auto& method = protocol::describe(protocol::Selector::setHardKill);
    auto outcome = c.call(method, {client::Value(engaged)}, 60);
    return outcome.replied() && !outcome.values.empty() && outcome.values[0] == client::Value(true);
}

// Request to "proven" as the client sees it; the lift is not timed.
void BM_EngageToProven(benchmark::State& state) {
    auto connected = bench::connectOrSkip(bench::programHelper(), state);
    if (!connected) return;
    auto& c = *connected;
    for (auto _ : state) {
        auto begin = Clock::now();
        bool engaged = setHardKill(c, true);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
        if (!engaged || !setHardKill(c, false)) {
            state.SkipWithError("the blackout was not engaged and lifted");
            return;
        }
        // The lift's DHCP nudge runs after its reply; the next engage does not share with it.
        (void)c.ping(10);
    }
}
BENCHMARK(BM_EngageToProven)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The blackout loaded and enforced in this process's Mac, as an engage leaves it; undone after.
struct LoadedBlackout {
    std::string token;
    bool ok = false;
    LoadedBlackout() {
        std::string out;
        if (bench::runMacTool(bench::programHelper().root, "/sbin/pfctl", {"-E"}, std::nullopt,
                              &out) != 0)
            return;
        auto at = out.rfind(": ");
        if (at == std::string::npos) return;
        token = out.substr(at + 2, out.find('\n', at) - at - 2);
        ok = pf::pfctlLoadAnchor(pf::PFRuleBuilder::hardKillAnchorRuleset()).has_value();
    }
    ~LoadedBlackout() {
        (void)pf::pfctlFlushAnchor();
        (void)bench::runMacTool(bench::programHelper().root, "/sbin/pfctl", {"-X", token});
    }
};

// One probe of the proof, alone, blocked: its tool's own wait or its budget, whichever is less.
void BM_BlockedProbe(benchmark::State& state) {
    if (!bench::programHelper().error.empty()) {
        state.SkipWithError(bench::programHelper().error.c_str());
        return;
    }
    const auto& probe = pf::externalProbes()[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(probe.label);
    LoadedBlackout blackout;
    if (!blackout.ok) {
        state.SkipWithError("the blackout could not be loaded");
        return;
    }
    for (auto _ : state) {
        auto result = service::runProcess(probe.path, probe.args, std::nullopt, probe.budget);
        if (result.code == 0) {
            state.SkipWithError("the probe got through");
            return;
        }
    }
}
BENCHMARK(BM_BlockedProbe)
    ->DenseRange(0, 2)
    ->UseRealTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

// The three at once, as the proof runs them: the longest of them.
void BM_ProofProbesTogether(benchmark::State& state) {
    if (!bench::programHelper().error.empty()) {
        state.SkipWithError(bench::programHelper().error.c_str());
        return;
    }
    LoadedBlackout blackout;
    if (!blackout.ok) {
        state.SkipWithError("the blackout could not be loaded");
        return;
    }
    for (auto _ : state) {
        if (!pf::externalProbesThatGotThrough().empty()) {
            state.SkipWithError("a probe got through");
            return;
        }
    }
}
BENCHMARK(BM_ProofProbesTogether)->UseRealTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return bench::runInstalledBenchmarks(argc, argv, "engage");
}
