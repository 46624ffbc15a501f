// A Hard Kill engaged and lifted through the client library on a simulated Mac, beside its floor
// (the same tool command lines, probes included, run one after another without the helper) and
// beside the same pair with a runner that sleeps 20 ms between looks at each child.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "UlvexClient.h"
#include "pf/BlackoutVerification.h"
#include "pf/PFRuleBuilder.h"
#include "pf/StatePaths.h"
#include "platform/log.h"
#include "service/BoundedProcess.h"
#include "service/HelperService.h"
#include "support/BesideFloor.h"
#include "support/HelperOnMac.h"
#include "support/MacTool.h"
#include "support/SleepPollingRunner.h"

namespace {

using namespace ulvex;
using Clock = std::chrono::steady_clock;

bench::HelperOnMac& helper() {
    static bench::HelperOnMac instance("hardkill-bench");
    return instance;
}

int pfctl(const std::vector<std::string>& arguments,
          const std::optional<std::string>& input = std::nullopt, std::string* out = nullptr) {
    return bench::runMacTool(helper().root, "/sbin/pfctl", arguments, input, out);
}

// The command lines of one engage and one lift on a stock Mac, in the helper's order, up to the
// lift's reply (the DHCP nudge follows it); the probes one after another. Spawn and wait only:
// the tools' own cost.
bool floorSequence() {
    const std::string& anchor = pf::blackoutAnchor;
    bool ok = pfctl({"-a", anchor, "-sr"}) == 0 && pfctl({"-s", "info"}) == 0 &&
              pfctl({"-sr"}) == 0 && pfctl({"-a", "com.apple", "-s", "Anchors"}) == 0 &&
              pfctl({"-a", "com.apple/100.InternetSharing", "-sr"}) == 0 &&
              pfctl({"-a", "com.apple/200.AirDrop", "-sr"}) == 0 &&
              pfctl({"-a", "com.apple/250.ApplicationFirewall", "-sr"}) == 0;
    std::string enabled;
    ok = ok && pfctl({"-E"}, std::nullopt, &enabled) == 0;
    auto at = enabled.rfind(':');
    if (!ok || at == std::string::npos) return false;
    const std::string token = enabled.substr(at + 2, enabled.find('\n', at) - at - 2);
    ok = pfctl({"-a", anchor, "-f", "-"}, PFRuleBuilder::hardKillAnchorRuleset()) == 0 &&
         pfctl({"-F", "states"}) == 0 && pfctl({"-a", anchor, "-sr"}) == 0 &&
         pfctl({"-s", "info"}) == 0;
    for (const auto& probe : pf::externalProbes()) {
        // Blocked: each exits non-zero.
        if (bench::runMacTool(helper().root, probe.path, probe.args) == 0) return false;
    }
    return ok && pfctl({"-a", anchor, "-sr"}) == 0 && pfctl({"-a", anchor, "-F", "rules"}) == 0 &&
           pfctl({"-X", token}) == 0 && pfctl({"-a", anchor, "-sr"}) == 0;
}

void BM_HardKillPfctlFloor(benchmark::State& state) {
    bench::runFloor(state, helper(), floorSequence);
}
BENCHMARK(BM_HardKillPfctlFloor)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_HardKillEngageLift(benchmark::State& state) {
    auto connected = bench::connectOrSkip(helper(), state);
    if (!connected) return;
    auto& c = *connected;
    const auto& method = protocol::describe(protocol::Selector::setHardKill);
    auto succeeded = [&](bool engaged) {
        auto outcome = c.call(method, {client::Value(engaged)}, 60);
        return outcome.replied() && !outcome.values.empty() &&
               outcome.values[0] == client::Value(true);
    };
    // The lift's DHCP nudge runs after its reply: the ping waits for it, so that neither the
    // floor nor the next pair shares the machine with it.
    bench::runBesideFloor(
        state, [&] { return succeeded(true) && succeeded(false); }, [&] { c.ping(10); },
        floorSequence);
}
BENCHMARK(BM_HardKillEngageLift)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

class NoLog : public platform::log::Sink {
  public:
    void write(const platform::log::Entry&) override {}
};

// The same pair, served in this process (no transport at all) with every tool run by the
// sleep-polling runner; timed up to the lift's reply, as the client sees it.
void BM_HardKillEngageLiftSleepPolling(benchmark::State& state) {
    if (!helper().error.empty()) {
        state.SkipWithError(helper().error.c_str());
        return;
    }
    auto previousSink = platform::log::setSink(std::make_shared<NoLog>());
    auto previousRunner = BoundedProcess::testing::setRunner(bench::sleepPollingRun);
    HelperService service(501);
    bool ok = true;
    Clock::time_point replied;
    auto request = [&](bool engaged) {
        service.setHardKill(engaged, [&](bool success, std::optional<std::string>) {
            ok = ok && success;
            replied = Clock::now();
        });
    };
    for (auto _ : state) {
        auto begin = Clock::now();
        request(true);
        request(false);
        state.SetIterationTime(std::chrono::duration<double>(replied - begin).count());
        if (!ok) {
            state.SkipWithError("the blackout was not engaged and lifted");
            break;
        }
    }
    BoundedProcess::testing::setRunner(previousRunner);
    platform::log::setSink(previousSink);
}
BENCHMARK(BM_HardKillEngageLiftSleepPolling)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
