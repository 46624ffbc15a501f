#pragma once

#include <benchmark/benchmark.h>

#include <functional>

#include "support/HelperOnMac.h"

// A request pair measured beside its floor: the tool command lines the pair runs, run bare.
namespace ulvex::bench {

// The floor alone, timed.
void runFloor(benchmark::State& state, const HelperOnMac& helper,
              const std::function<bool()>& floor);

// The pair timed; after each pair, untimed, `settle` (work the pair leaves behind, may be
// empty) and then one floor run, so that load drifting during the run weighs on both sides
// alike. The ratio of the two is the counter "over_floor".
void runBesideFloor(benchmark::State& state, const std::function<bool()>& pair,
                    const std::function<void()>& settle, const std::function<bool()>& floor);

}  // namespace ulvex::bench
