// A tool run through the bounded runner against its floor (bare posix_spawn + waitpid of the
// same program) and against a runner that sleeps 20 ms between looks at the child.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "platform/paths.h"
#include "service/BoundedProcess.h"
#include "support/SleepPollingRunner.h"
#include "support/TestPaths.h"

extern char** environ;

namespace {

using namespace ulvex;

// A simulated root whose "/bin/true" is the test suite's trivial child.
const std::string& trueProgramMacPath() {
    static const std::string path = [] {
        std::string root =
            (std::filesystem::temp_directory_path() / "ulvex-process-bench-XXXXXX").string();
        if (::mkdtemp(root.data()) == nullptr) std::abort();
        std::filesystem::create_directories(root + "/bin");
        std::filesystem::create_symlink(testing::testProgram("true"), root + "/bin/true");
        if (!platform::paths::setSystemRoot(root)) std::abort();
        std::atexit([] { std::filesystem::remove_all(platform::paths::systemRoot()); });
        return std::string("/bin/true");
    }();
    return path;
}

void BM_BoundedProcessRun(benchmark::State& state) {
    const auto& path = trueProgramMacPath();
    for (auto _ : state) {
        auto result = BoundedProcess::run(path, {}, std::nullopt, 10, 2);
        if (result.code != 0) state.SkipWithError("child failed");
        benchmark::DoNotOptimize(result);
    }
}

void BM_BareSpawnWait(benchmark::State& state) {
    const std::string hostPath = platform::paths::map(trueProgramMacPath());
    char* argv[] = {const_cast<char*>(hostPath.c_str()), nullptr};
    for (auto _ : state) {
        pid_t pid = -1;
        if (::posix_spawn(&pid, hostPath.c_str(), nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("spawn failed");
            break;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        benchmark::DoNotOptimize(status);
    }
}

void BM_SleepPollingRun(benchmark::State& state) {
    const auto& path = trueProgramMacPath();
    for (auto _ : state) {
        auto result = bench::sleepPollingRun(path, {}, std::nullopt, 10, 2);
        if (result.code != 0) state.SkipWithError("child failed");
        benchmark::DoNotOptimize(result);
    }
}

}  // namespace

BENCHMARK(BM_BoundedProcessRun)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(10);
BENCHMARK(BM_BareSpawnWait)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(10);
BENCHMARK(BM_SleepPollingRun)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(10);

BENCHMARK_MAIN();
