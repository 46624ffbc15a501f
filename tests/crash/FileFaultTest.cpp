// A failing disk at every state-file call of the seven pf operations: each call of the helper on
// one of its records (found by tracing the operation on a Mac of its own) fails with each error
// number that call can return, or the helper is killed just before it or just after it. The
// helper then starts again, with and without a reboot of the simulated Mac first, and what must
// survive is checked (Invariants.h), with the reply held to what it claimed.
//
// The default run tries a sample; ULVEX_FILE_FAULTS=all tries every case (scripts/test --crash),
// ULVEX_FILE_FAULTS=N an even spread of N. ULVEX_CRASH_JOBS cases run at once (4 unless set).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "Invariants.h"
#include "Operations.h"
#include "Sampling.h"
#include "pf/StatePaths.h"
#include "platform/fs.h"
#include "platform/fs_faults.h"

namespace ulvex::crash {
namespace {

namespace faults = platform::fs::faults;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::atomic<int> casesTried{0};
std::atomic<int> casesMet{0};
std::atomic<int> violationsFound{0};

// The helper's own records: its state directory, its boot-scoped files, the keychain's.
bool stateFile(const std::string& macPath) {
    return macPath == pf::stateDirectory || macPath.starts_with(pf::stateDirectory + "/") ||
           macPath.starts_with("/var/run/" + std::string(UlvexHelperConstants::productIdentifier) +
                               ".");
}

struct Case {
    faults::Fault fault;
    bool reboot = false;

    std::string name(const Operation& operation) const {
        return operation.name + " — " + faults::planLine(fault) +
               (reboot ? ", Mac rebooted, restarted" : ", restarted");
    }
};

void writePlan(const CrashMac& mac, const std::string& line) {
    std::ofstream(mac.mac().hostPath(faults::planFile)) << line << "\n";
}

std::string trace(const CrashMac& mac) {
    return e2e::readFile(mac.mac().hostPath(faults::traceFile));
}

// The operation begun with the helper it starts carrying `plan`.
Begun beginWithPlan(CrashMac& mac, const Operation& operation, const std::string& plan) {
    // A helper already running would not see the plan: the one the operation starts does.
    if (!operation.request.empty()) mac.stopDaemon();
    writePlan(mac, plan);
    if (!operation.request.empty()) mac.startDaemon();
    return begin(mac, operation);
}

// Waits for the operation, or for the helper the fault killed. The request's output ("" for the
// start), or absent when neither came.
std::optional<std::string> await(CrashMac& mac, const Operation& operation, Begun& begun) {
    if (!operation.request.empty()) {
        auto out = mac.finishRequest(begun.request, 30s);
        if (!mac.waitUntilQuiet(30s)) return std::nullopt;
        return out;
    }
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
        const std::string log = mac.launchdLog();
        if (e2e::countOf(log, "Listener resumed on") > begun.starts ||
            log.find("helper killed by signal 9") != std::string::npos)
            break;
        std::this_thread::sleep_for(20ms);
    }
    if (!mac.waitUntilQuiet(30s)) return std::nullopt;
    return "";
}

// Every state-file call of the operation, as (call, path, occurrence), in the order made.
std::vector<faults::Fault> record(const Operation& operation, std::string& error) {
    CrashMac mac;
    if (!mac.ready()) {
        error = "the simulated Mac could not be laid out";
        return {};
    }
    if (auto why = operation.arrange(mac)) {
        error = "arranging failed: " + *why;
        return {};
    }
    auto begun = beginWithPlan(mac, operation, "trace");
    if (!await(mac, operation, begun)) {
        error = "the operation did not end";
        return {};
    }
    std::vector<faults::Fault> calls;
    std::map<std::pair<std::string, std::string>, int> seen;
    std::istringstream lines(trace(mac));
    for (std::string line; std::getline(lines, line);) {
        const auto space = line.find(' ');
        auto call = faults::callNamed(line.substr(0, space));
        const std::string path = line.substr(space + 1);
        if (!call || !stateFile(path)) continue;
        const int occurrence = ++seen[{line.substr(0, space), path}];
        calls.push_back({*call, path, occurrence, faults::Fault::Action::fail, 0});
    }
    return calls;
}

// Each call failed with each of its errors, and killed before and after it; every case once
// with a restart of the helper only and once after a reboot — or an even spread of `count`.
std::vector<Case> choose(const std::vector<faults::Fault>& calls) {
    std::vector<Case> all;
    for (const auto& call : calls) {
        std::vector<faults::Fault> variants;
        for (int number : faults::errorsOf(call.call)) {
            auto failing = call;
            failing.number = number;
            variants.push_back(failing);
        }
        for (auto action : {faults::Fault::Action::killBefore, faults::Fault::Action::killAfter}) {
            auto killing = call;
            killing.action = action;
            variants.push_back(killing);
        }
        for (const auto& variant : variants)
            for (bool reboot : {false, true})
                all.push_back({variant, reboot});
    }
    return chosen(all, "ULVEX_FILE_FAULTS", 4);
}

// What the reply claimed and a restart must still find.
std::vector<std::string> untrueReplies(CrashMac& mac, const Crash& crash) {
    std::vector<std::string> found;
    const bool isolating =
        mac.mainRuleset().find("block drop quick on en0 inet from 192.168.1.0/24") !=
        std::string::npos;
    const bool cut = mac.catchAllLoaded() && mac.pfEnabled();
    if (!crash.rebooted && !cut && crash.replied == "LAN isolation on: done\n" && !isolating)
        found.push_back("LAN isolation on was answered done, yet no isolation is loaded");
    if (!cut && crash.replied == "LAN isolation off: done\n" && isolating)
        found.push_back("LAN isolation off was answered done, yet the isolation is loaded");
    return found;
}

struct Tried {
    bool met = false;
    std::vector<std::string> violations;
};

Tried tryCase(const Operation& operation, const Case& c) {
    CrashMac mac;
    if (!mac.ready()) return {false, {"the simulated Mac could not be laid out"}};
    if (auto why = operation.arrange(mac)) return {false, {"arranging failed: " + *why}};
    const auto files = mac.userFiles();
    auto begun = beginWithPlan(mac, operation, faults::planLine(c.fault));
    auto replied = await(mac, operation, begun);
    if (!replied) return {false, {"the operation did not end"}};
    const bool met = trace(mac).find("met " + faults::planLine(c.fault)) != std::string::npos;
    mac.stopDaemon();
    // A plan no helper took up must not reach the next one.
    std::filesystem::remove(mac.mac().hostPath(faults::planFile));
    if (c.reboot && mac.mac().sim("reboot").code != 0) return {met, {"ulvex-sim reboot failed"}};
    mac.startDaemon();
    const Crash crash{operation, c.reboot, files, *replied};
    auto found = untrueReplies(mac, crash);
    auto after = violationsAfterRestart(mac, crash);
    found.insert(found.end(), after.begin(), after.end());
    return {met, found};
}

class FileFaults : public ::testing::TestWithParam<Operation> {};

TEST_P(FileFaults, EveryInvariantHoldsAfterAFailedOrKilledFileCall) {
    const Operation& operation = GetParam();
    const auto started = Clock::now();
    std::string error;
    const auto calls = record(operation, error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_FALSE(calls.empty()) << "the operation made no state-file call";
    const auto cases = choose(calls);

    std::atomic<int> met{0};
    const auto failures = tryAll<Case>(
        cases,
        [&](const Case& c) {
            auto tried = tryCase(operation, c);
            if (tried.met) ++met;
            return tried.violations;
        },
        [&](const Case& c) { return c.name(operation); });
    const std::size_t violations = countOf(failures);
    casesTried += static_cast<int>(cases.size());
    casesMet += met.load();
    violationsFound += static_cast<int>(violations);
    const auto seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::cout << "file faults: " << operation.name << " — " << cases.size() << " case(s) at "
              << calls.size() << " state-file call(s) tried, " << met.load()
              << " reached their call, " << violations << " violation(s), " << seconds << " s\n";
    addFailures(failures);
}

INSTANTIATE_TEST_SUITE_P(Operations, FileFaults, ::testing::ValuesIn(operations()),
                         [](const auto& info) { return info.param.name; });

class Totals : public ::testing::Environment {
  public:
    void TearDown() override {
        std::cout << "file faults: " << casesTried << " case(s) tried in all, " << casesMet
                  << " reached their call, " << violationsFound << " violation(s)\n";
    }
};
const auto* totals = ::testing::AddGlobalTestEnvironment(new Totals);

}  // namespace
}  // namespace ulvex::crash
