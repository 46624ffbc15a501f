#include "support/BesideFloor.h"

#include <chrono>

namespace ulvex::bench {

using Clock = std::chrono::steady_clock;

void runFloor(benchmark::State& state, const HelperOnMac& helper,
              const std::function<bool()>& floor) {
    if (!helper.error.empty()) {
        state.SkipWithError(helper.error.c_str());
        return;
    }
    for (auto _ : state) {
        if (!floor()) {
            state.SkipWithError("a tool of the floor failed");
            return;
        }
    }
}

void runBesideFloor(benchmark::State& state, const std::function<bool()>& pair,
                    const std::function<void()>& settle, const std::function<bool()>& floor) {
    Clock::duration pairTime{}, floorTime{};
    for (auto _ : state) {
        auto begin = Clock::now();
        if (!pair()) {
            state.SkipWithError("the helper did not do both requests");
            return;
        }
        auto between = Clock::now();
        state.PauseTiming();
        if (settle) settle();
        auto floorBegin = Clock::now();
        bool floorRan = floor();
        floorTime += Clock::now() - floorBegin;
        pairTime += between - begin;
        state.ResumeTiming();
        if (!floorRan) {
            state.SkipWithError("a tool of the floor failed");
            return;
        }
    }
    state.counters["over_floor"] = std::chrono::duration<double>(pairTime).count() /
                                   std::chrono::duration<double>(floorTime).count();
}

}  // namespace ulvex::bench
