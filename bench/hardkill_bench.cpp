// A Hard Kill engaged and lifted through the client library on a simulated Mac, beside its floor
// (the same tool command lines without the helper, the probes at once as the proof runs them) and
// beside the same pair with a runner that sleeps 20 ms between looks at each child.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "UlvexClient.h"
#include "pf/BlackoutVerification.h"
#include "pf/PFRuleBuilder.h"
#include "pf/StatePaths.h"
#include "platform/ignore_failure.h"
#include "platform/log.h"
#include "service/BoundedProcess.h"
#include "service/HelperService.h"
#include "support/BesideFloor.h"
#include "support/HelperOnMac.h"
#include "support/InstalledCopy.h"
#include "support/MacTool.h"
#include "support/SleepPollingRunner.h"
#include "support/TestPaths.h"

namespace {

using namespace ulvex;
using Clock = std::chrono::steady_clock;

int pfctl(const std::vector<std::string>& arguments,
          const std::optional<std::string>& input = std::nullopt, std::string* out = nullptr) {
    return bench::runMacTool(bench::programHelper().root, "/sbin/pfctl", arguments, input, out);
}

// The proof's probes, all blocked, at once and each ended at its budget, as the proof runs them:
// the simulated Mac waits as the real tools do, so this costs the longest budget.
bool probesBlockedAtOnce(const std::string& root) {
    const auto& probes = pf::externalProbes();
    std::vector<int> codes(probes.size(), 0);
    std::vector<std::thread> runs;
    for (std::size_t i = 0; i < probes.size(); ++i)
        runs.emplace_back([&, i] {
            codes[i] =
                bench::runMacToolWithin(root, probes[i].path, probes[i].args, probes[i].budget);
        });
    for (auto& run : runs)
        run.join();
    return std::none_of(codes.begin(), codes.end(), [](int code) { return code == 0; });
}

// The command lines of one engage and one lift on a stock Mac, in the helper's order, up to the
// lift's reply (the DHCP nudge follows it); the probes at once, each ended at its budget. Spawn
// and wait only: the tools' own cost.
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
    ok = pfctl({"-a", anchor, "-f", "-"}, pf::PFRuleBuilder::hardKillAnchorRuleset()) == 0 &&
         pfctl({"-F", "states"}) == 0 && pfctl({"-a", anchor, "-sr"}) == 0 &&
         pfctl({"-s", "info"}) == 0;
    if (!probesBlockedAtOnce(bench::programHelper().root)) return false;
    return ok && pfctl({"-a", anchor, "-sr"}) == 0 && pfctl({"-a", anchor, "-F", "rules"}) == 0 &&
           pfctl({"-X", token}) == 0 && pfctl({"-a", anchor, "-sr"}) == 0;
}

void BM_HardKillPfctlFloor(benchmark::State& state) {
    bench::runFloor(state, bench::programHelper(), floorSequence);
}
BENCHMARK(BM_HardKillPfctlFloor)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_HardKillEngageLift(benchmark::State& state) {
    auto connected = bench::connectOrSkip(bench::programHelper(), state);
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
        state, [&] { return succeeded(true) && succeeded(false); },
        [&] {
            platform::ignoreFailure(c.ping(10),
                                    "only the wait counts: a failed ping shows in the next pair");
        },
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
    if (!bench::programHelper().error.empty()) {
        state.SkipWithError(bench::programHelper().error.c_str());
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

// A second Mac for the start-ups: a reboot marker on disk, pf as a reboot leaves it.
struct RebootedMac {
    std::string root;
    std::string error;
    RebootedMac() {
        char pattern[] = "/tmp/ulvex-hardkill-start-XXXXXX";
        if (mkdtemp(pattern) == nullptr || bench::runToEnd({sim(), "init", pattern}) != 0) {
            error = "cannot lay out a Mac";
            return;
        }
        root = pattern;
        std::filesystem::create_directories(root + pf::stateDirectory);
        std::ofstream(root + pf::hardKillFlagFile);
    }
    ~RebootedMac() {
        std::error_code ignored;
        if (!root.empty()) std::filesystem::remove_all(root, ignored);
    }
    bool reboot() const { return bench::runToEnd({sim(), "reboot", root}) == 0; }
    static std::string sim() { return testing::buildPath("ulvex-sim"); }
};

RebootedMac& rebooted() {
    static RebootedMac instance;
    return instance;
}

// From exec to listening, the re-apply of the marker included.
void BM_HelperStartupReapplyAfterReboot(benchmark::State& state) {
    auto& mac = rebooted();
    if (!mac.error.empty()) {
        state.SkipWithError(mac.error.c_str());
        return;
    }
    for (auto _ : state) {
        if (!mac.reboot()) {
            state.SkipWithError("reboot failed");
            return;
        }
        Clock::duration took{};
        pid_t pid = bench::HelperOnMac::start(mac.root, took);
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}
BENCHMARK(BM_HelperStartupReapplyAfterReboot)
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);

// The re-apply's command lines after a reboot, the probes at once; the blackout is taken down
// again untimed.
void BM_ReapplyPfctlFloor(benchmark::State& state) {
    auto& mac = rebooted();
    if (!mac.error.empty() || !mac.reboot()) {
        state.SkipWithError("no rebooted Mac");
        return;
    }
    auto tool = [&](const std::string& path, const std::vector<std::string>& arguments,
                    const std::optional<std::string>& input = std::nullopt,
                    std::string* out = nullptr) {
        return bench::runMacTool(mac.root, path, arguments, input, out);
    };
    const std::string pfctl = "/sbin/pfctl";
    const std::string& anchor = pf::blackoutAnchor;
    for (auto _ : state) {
        std::string enabled;
        bool ok = tool(pfctl, {"-a", anchor, "-sr"}) == 0 && tool(pfctl, {"-s", "info"}) == 0 &&
                  tool(pfctl, {"-sr"}) == 0 && tool(pfctl, {"-E"}, std::nullopt, &enabled) == 0 &&
                  tool(pfctl, {"-a", anchor, "-f", "-"},
                       pf::PFRuleBuilder::hardKillAnchorRuleset()) == 0 &&
                  tool(pfctl, {"-F", "states"}) == 0 && tool(pfctl, {"-a", anchor, "-sr"}) == 0 &&
                  tool(pfctl, {"-s", "info"}) == 0;
        ok = ok && probesBlockedAtOnce(mac.root);
        state.PauseTiming();
        auto at = enabled.rfind(": ");
        ok = ok && at != std::string::npos && tool(pfctl, {"-a", anchor, "-F", "rules"}) == 0 &&
             tool(pfctl, {"-X", enabled.substr(at + 2, enabled.find('\n', at) - at - 2)}) == 0;
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("a tool failed");
            return;
        }
    }
}
BENCHMARK(BM_ReapplyPfctlFloor)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
    return bench::runInstalledBenchmarks(argc, argv, "hardkill");
}
