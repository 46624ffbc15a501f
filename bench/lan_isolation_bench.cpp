// LAN isolation engaged and lifted through the client library on a simulated Mac, beside its
// floor: the same pfctl command lines run one after another without the helper. The ratio is the
// helper's cost over the tools it must run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "UlvexClient.h"
#include "pf/LANIsolationParams.h"
#include "pf/PFRuleBuilder.h"
#include "pf/StatePaths.h"
#include "support/HelperOnMac.h"
#include "support/InstalledCopy.h"

extern char** environ;

namespace {

using namespace ulvex;
using Clock = std::chrono::steady_clock;

const pf::LANIsolationParams isolation{
    "en0",         "192.168.1.1",         "192.168.1.0/24",    {"192.168.1.2"},
    "fe80::1%en0", {"2001:db8:0:1::/64"}, {"2001:db8:0:1::53"}};

bench::HelperOnMac& helper() {
    static bench::HelperOnMac instance;
    return instance;
}

client::List texts(const std::vector<std::string>& values) {
    client::List list;
    for (const auto& value : values)
        list.emplace_back(value);
    return list;
}

client::List request(bool enabled) {
    if (!enabled) return {false, "", "", "", client::List{}, "", client::List{}, client::List{}};
    return {true,
            isolation.interface,
            isolation.gatewayV4,
            isolation.subnetV4,
            texts(isolation.dnsV4),
            *isolation.gatewayV6,
            texts(isolation.subnetsV6),
            texts(isolation.dnsV6)};
}

// "/sbin/pfctl" of the Mac with these arguments, the text on standard input when given; output
// discarded. Spawn and wait only: the tool's own cost.
bool pfctl(const std::vector<std::string>& arguments,
           const std::optional<std::string>& input = std::nullopt) {
    std::vector<std::string> command{helper().root + "/sbin/pfctl"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : command)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int pipeEnds[2] = {-1, -1};
    if (input && pipe2(pipeEnds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input) posix_spawn_file_actions_adddup2(&actions, pipeEnds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (input) {
        close(pipeEnds[0]);
        if (spawned == 0) {
            std::size_t written = 0;
            while (written < input->size()) {
                ssize_t n = write(pipeEnds[1], input->data() + written, input->size() - written);
                if (n <= 0) break;
                written += static_cast<std::size_t>(n);
            }
        }
        close(pipeEnds[1]);
    }
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) < 0) return false;
    // "-e" answers "already enabled" with 1 once pf is on.
    return WIFEXITED(status) &&
           (WEXITSTATUS(status) == 0 || arguments == std::vector<std::string>{"-e"});
}

// The command lines of one engage and one disengage, in the helper's order.
bool floorSequence() {
    static const std::string full = PFRuleBuilder::renderFullRuleset(isolation);
    return pfctl({"-f", "-"}, full) && pfctl({"-sr"}) && pfctl({"-e"}) && pfctl({"-F", "states"}) &&
           pfctl({"-a", pf::blackoutAnchor, "-sr"}) && pfctl({"-sr"}) &&
           pfctl({"-f", "/etc/pf.conf"});
}

void BM_PfctlFloor(benchmark::State& state) {
    if (!helper().error.empty()) {
        state.SkipWithError(helper().error.c_str());
        return;
    }
    for (auto _ : state) {
        if (!floorSequence()) {
            state.SkipWithError("pfctl failed");
            return;
        }
    }
}
BENCHMARK(BM_PfctlFloor)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_LANIsolationOnOff(benchmark::State& state) {
    auto connected = bench::connectOrSkip(helper(), state);
    if (!connected) return;
    auto& c = *connected;
    const auto& method = protocol::describe(protocol::Selector::setLANIsolation);
    auto succeeded = [&](bool enabled) {
        auto outcome = c.call(method, request(enabled), 60);
        return outcome.replied() && !outcome.values.empty() &&
               outcome.values[0] == client::Value(true);
    };
    // The ratio takes a floor sequence after every timed pair, untimed, so that a machine whose
    // load drifts during the run weighs on both sides alike.
    Clock::duration helperTime{}, floorTime{};
    for (auto _ : state) {
        auto begin = Clock::now();
        if (!succeeded(true) || !succeeded(false)) {
            state.SkipWithError("the helper did not engage and lift the isolation");
            return;
        }
        auto between = Clock::now();
        state.PauseTiming();
        bool floorRan = floorSequence();
        floorTime += Clock::now() - between;
        helperTime += between - begin;
        state.ResumeTiming();
        if (!floorRan) {
            state.SkipWithError("pfctl failed");
            return;
        }
    }
    state.counters["over_floor"] = std::chrono::duration<double>(helperTime).count() /
                                   std::chrono::duration<double>(floorTime).count();
}
BENCHMARK(BM_LANIsolationOnOff)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
    if (auto status = bench::runFromInstalledCopy(argc, argv, "lan")) return *status;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
