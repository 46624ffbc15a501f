// LAN isolation engaged and lifted through the client library on a simulated Mac, beside its
// floor: the same pfctl command lines run one after another without the helper. The ratio is the
// helper's cost over the tools it must run.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "UlvexClient.h"
#include "pf/LANIsolationParams.h"
#include "pf/PFRuleBuilder.h"
#include "pf/StatePaths.h"
#include "support/BesideFloor.h"
#include "support/HelperOnMac.h"
#include "support/InstalledCopy.h"
#include "support/MacTool.h"

namespace {

using namespace ulvex;
const pf::LANIsolationParams isolation{
    "en0",         "192.168.1.1",         "192.168.1.0/24",    {"192.168.1.2"},
    "fe80::1%en0", {"2001:db8:0:1::/64"}, {"2001:db8:0:1::53"}};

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
    int status = bench::runMacTool(bench::programHelper().root, "/sbin/pfctl", arguments, input);
    // "-e" answers "already enabled" with 1 once pf is on.
    return status == 0 || (status == 1 && arguments == std::vector<std::string>{"-e"});
}

// The command lines of one engage and one disengage, in the helper's order.
bool floorSequence() {
    static const std::string full = pf::PFRuleBuilder::renderFullRuleset(isolation);
    return pfctl({"-a", pf::blackoutAnchor, "-sr"}) && pfctl({"-f", "-"}, full) && pfctl({"-sr"}) &&
           pfctl({"-e"}) && pfctl({"-F", "states"}) && pfctl({"-a", pf::blackoutAnchor, "-sr"}) &&
           pfctl({"-sr"}) && pfctl({"-f", "/etc/pf.conf"});
}

void BM_PfctlFloor(benchmark::State& state) {
    bench::runFloor(state, bench::programHelper(), floorSequence);
}
BENCHMARK(BM_PfctlFloor)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_LANIsolationOnOff(benchmark::State& state) {
    auto connected = bench::connectOrSkip(bench::programHelper(), state);
    if (!connected) return;
    auto& c = *connected;
    const auto& method = protocol::describe(protocol::Selector::setLANIsolation);
    auto succeeded = [&](bool enabled) {
        auto outcome = c.call(method, request(enabled), 60);
        return outcome.replied() && !outcome.values.empty() &&
               outcome.values[0] == client::Value(true);
    };
    bench::runBesideFloor(
        state, [&] { return succeeded(true) && succeeded(false); }, nullptr, floorSequence);
}
BENCHMARK(BM_LANIsolationOnOff)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
    return bench::runInstalledBenchmarks(argc, argv, "lan");
}
