// The powerline probe's wall time on a veth segment against its floor: the listen windows
// (1000 ms, plus 600 ms when adapters answered). The probe may end each window up to one read
// timeout (100 ms) late; the counters show the floor, that bound and how far above the floor a
// run ended.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "platform/paths.h"
#include "powerline/PowerlineProbe.h"
#include "support/LinkSegment.h"

namespace {

using namespace ulvex;
using nlohmann::json;

constexpr std::int64_t window = 1000;

// One segment (and one system root for the devices) for the whole run.
testing::LinkSegment& segment() {
    static testing::LinkSegment* made = [] {
        std::string root =
            (std::filesystem::temp_directory_path() / "ulvex-powerline-bench-XXXXXX").string();
        if (::mkdtemp(root.data()) == nullptr) std::abort();
        if (!platform::paths::setSystemRoot(root)) std::abort();
        std::atexit([] { std::filesystem::remove_all(platform::paths::systemRoot()); });
        return new testing::LinkSegment();
    }();
    // The namespace goes with the segment: removed at exit, before the root.
    static const bool removedAtExit = (std::atexit([] { delete made; }), true);
    (void)removedAtExit;
    return *made;
}

const json adapter = {
    {"mac", "02:00:00:00:00:20"},
    {"local", true},
    {"version", "MAC-PL7500-2.10.0.32-00-CS"},
    {"manufacturer", "Adapter A"},
    {"networks", json::array({{{"networkID", "0123456789abcd"},
                               {"ccoMAC", "02:00:00:00:00:20"},
                               {"stations", json::array({{{"mac", "02:00:00:00:00:10"},
                                                          {"bridgedMAC", "02:00:00:00:00:b0"},
                                                          {"txMbps", 600},
                                                          {"rxMbps", 550}}})}}})},
};

void runProbe(benchmark::State& state, bool answering) {
    auto& link = segment();
    if (auto why = link.unavailable()) {
        state.SkipWithError(why->c_str());
        return;
    }
    std::unique_ptr<testing::RunningTool> running;
    if (answering) running = link.startAdapter(adapter);
    const std::int64_t floor =
        window + (answering ? powerline::PowerlineProbe::describeListenMillis : 0);
    const std::int64_t windows = answering ? 2 : 1;
    double worst = 0, total = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto result = link.inside(
            [&] { return powerline::PowerlineProbe::probe(link.probeEnd(), window).result; });
        double millis =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        const auto* reading = result ? &*result : nullptr;
        if (reading == nullptr || reading->listenedMillis != floor) {
            state.SkipWithError("the probe did not hear what was expected");
            break;
        }
        state.SetIterationTime(millis / 1000);
        worst = std::max(worst, millis - static_cast<double>(floor));
        total += millis - static_cast<double>(floor);
    }
    state.counters["floor_ms"] = static_cast<double>(floor);
    state.counters["bound_ms"] = static_cast<double>(floor + windows * 100);
    state.counters["over_floor_mean_ms"] =
        state.iterations() > 0 ? total / static_cast<double>(state.iterations()) : 0;
    state.counters["over_floor_worst_ms"] = worst;
}

void BM_ProbeNoAdapter(benchmark::State& state) {
    runProbe(state, false);
}
void BM_ProbeOneAdapterAnswering(benchmark::State& state) {
    runProbe(state, true);
}

}  // namespace

BENCHMARK(BM_ProbeNoAdapter)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ProbeOneAdapterAnswering)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

BENCHMARK_MAIN();
