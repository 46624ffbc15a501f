// A crash at every tool run of the seven pf operations: each run, found by recording the operation
// on a Mac of its own, is held by a fault while the helper is killed (SIGKILL); the helper then
// starts again, with and without a reboot of the simulated Mac first, and what must survive any
// crash is checked (Invariants.h).
//
// The default run tries a sample of each operation's points; ULVEX_CRASH_POINTS=all tries every
// one (scripts/test --crash), ULVEX_CRASH_POINTS=N the first N of a spread. ULVEX_CRASH_JOBS
// points run at once (4 unless set).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include "Invariants.h"
#include "Operations.h"
#include "Sampling.h"
#include "ToolRuns.h"

namespace ulvex::crash {
namespace {

using namespace std::chrono_literals;

std::atomic<int> pointsTried{0};
std::atomic<int> violationsFound{0};

struct Point {
    std::size_t index;  // in the operation's runs
    ToolRun run;
    bool reboot;

    std::string name(const Operation& operation) const {
        return operation.name + " point " + std::to_string(index + 1) + " — " + run.label() +
               (reboot ? ", killed, Mac rebooted, restarted" : ", killed, restarted");
    }
};

// The operation's tool runs, unheld, on a Mac of its own.
std::vector<ToolRun> record(const Operation& operation, std::string& error) {
    CrashMac mac;
    if (!mac.ready()) {
        error = "the simulated Mac could not be laid out";
        return {};
    }
    if (auto why = operation.arrange(mac)) {
        error = "arranging failed: " + *why;
        return {};
    }
    mac.mac().sim("calls", {"--clear"});
    auto begun = begin(mac, operation);
    if (!finish(mac, operation, begun)) {
        error = "the operation did not end";
        return {};
    }
    return toolRuns(mac.mac().calls());
}

std::vector<std::string> tryPoint(const Operation& operation, const Point& point) {
    CrashMac mac;
    if (!mac.ready()) return {"the simulated Mac could not be laid out"};
    if (auto why = operation.arrange(mac)) return {"arranging failed: " + *why};
    const auto files = mac.userFiles();
    if (mac.mac().sim("fault", holdingFault(point.run)).code != 0)
        return {"the fault could not be set"};
    auto begun = begin(mac, operation);

    std::optional<std::vector<std::string>> held;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!(held = mac.held(point.run.tool)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    std::vector<std::string> found;
    if (!held) {
        found.push_back("the operation never reached this run");
    } else if (!point.run.sameCommand(*held)) {
        std::string args;
        for (const auto& arg : *held)
            args += " " + arg;
        found.push_back("the operation took another way: it held" + args);
    }
    if (!found.empty()) return found;

    if (!mac.killHelper(point.run.tool)) return {"there was no helper to kill"};
    const std::string replied = mac.finishRequest(begun.request, 10s).value_or("");
    mac.stopDaemon();
    mac.mac().sim("fault", {"--clear"});
    if (point.reboot && mac.mac().sim("reboot").code != 0) return {"ulvex-sim reboot failed"};
    mac.startDaemon();
    return violationsAfterRestart(mac, {operation, point.reboot, files, replied});
}

// Every run twice, once restarting the helper only and once after a reboot — or an even spread
// of `count` of those points.
std::vector<Point> choose(const std::vector<ToolRun>& runs) {
    std::vector<Point> all;
    for (std::size_t i = 0; i < runs.size(); ++i)
        for (bool reboot : {false, true})
            all.push_back({i, runs[i], reboot});
    return chosen(all, "ULVEX_CRASH_POINTS", 2);
}

class CrashPoints : public ::testing::TestWithParam<Operation> {};

TEST_P(CrashPoints, EveryInvariantHoldsAfterAKillAtTheHeldRun) {
    const Operation& operation = GetParam();
    std::string error;
    const auto runs = record(operation, error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_FALSE(runs.empty()) << "the operation ran no tool";
    const auto points = choose(runs);

    const auto failures = tryAll<Point>(
        points, [&](const Point& point) { return tryPoint(operation, point); },
        [&](const Point& point) { return point.name(operation); });
    const std::size_t violations = countOf(failures);
    pointsTried += static_cast<int>(points.size());
    violationsFound += static_cast<int>(violations);
    std::cout << "crash points: " << operation.name << " — " << points.size() << " of "
              << 2 * runs.size() << " tried (" << runs.size() << " tool runs), " << violations
              << " violation(s)\n";
    addFailures(failures);
}

INSTANTIATE_TEST_SUITE_P(Operations, CrashPoints, ::testing::ValuesIn(operations()),
                         [](const auto& info) { return info.param.name; });

// The figures for the whole run.
class Totals : public ::testing::Environment {
  public:
    void TearDown() override {
        std::cout << "crash points: " << pointsTried << " tried in all, " << violationsFound
                  << " violation(s)\n";
    }
};
const auto* totals = ::testing::AddGlobalTestEnvironment(new Totals);

}  // namespace
}  // namespace ulvex::crash
