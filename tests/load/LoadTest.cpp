// One helper under load: 64 clients of two accounts (48 connections of root, 16 of uid 501 — the
// helper's caps are 64 in all and 16 per user, root held by the total only) each make 1000 calls
// of mixed methods, status queries beside engages, lifts and LAN isolation changes. Every call
// gets exactly its own reply; the pf lock's busy answers are counted; afterwards the helper's
// threads, descriptors and resident memory are back where they were before the load. The
// throughput and the round trips under load are printed beside the quiet ones, with the number of
// cores the run had (figures, not assertions). Run by scripts/test --load; ULVEX_LOAD_REQUESTS
// changes the 1000.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/E2ESupport.h"
#include "platform/xpc.h"

namespace ulvex::e2e {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

constexpr uid_t secondAccount = 501;

// What the helper holds of the machine.
struct Footprint {
    long threads = -1;
    long descriptors = -1;
    long residentKiB = -1;  // anonymous pages
};

Footprint footprintOf(pid_t pid) {
    Footprint f;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream status(proc + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Threads:")) f.threads = std::stol(line.substr(8));
        // What the helper holds itself: the pages of its libraries it has touched are shared
        // and come back from the files.
        if (line.starts_with("RssAnon:")) f.residentKiB = std::stol(line.substr(8));
    }
    std::error_code ec;
    f.descriptors = 0;
    for (auto it = stdfs::directory_iterator(proc + "/fd", ec); it != stdfs::directory_iterator();
         it.increment(ec))
        ++f.descriptors;
    return f;
}

// The cores this process (and so the helper and the clients it starts) may run on.
int usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return -1;
    return CPU_COUNT(&set);
}

double percentile(std::vector<long> micros, double p) {
    if (micros.empty()) return 0;
    std::sort(micros.begin(), micros.end());
    auto at = static_cast<std::size_t>(p * static_cast<double>(micros.size() - 1));
    return static_cast<double>(micros[at]);
}

// The results of every client process, added up.
struct Results {
    long sent = 0, replied = 0, lost = 0, doubled = 0, crossed = 0, busy = 0;
    double seconds = 0;
    std::vector<std::string> problems;
    std::map<std::string, std::vector<long>> micros;

    void add(const nlohmann::json& one) {
        for (auto [field, name] : {std::pair{&sent, "sent"},
                                   {&replied, "replied"},
                                   {&lost, "lost"},
                                   {&doubled, "doubled"},
                                   {&crossed, "crossed"},
                                   {&busy, "busy"}})
            *field += one.value(name, 0L);
        seconds = std::max(seconds, one.value("seconds", 0.0));
        for (const auto& problem : one.value("problems", std::vector<std::string>()))
            problems.push_back(problem);
        if (!one.contains("micros") || !one["micros"].is_object()) return;
        const auto& kinds = one["micros"];
        for (auto kind = kinds.begin(); kind != kinds.end(); ++kind) {
            auto& all = micros[kind.key()];
            for (long v : kind.value().get<std::vector<long>>())
                all.push_back(v);
        }
    }
};

class Load : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(mac.ready());
        if (auto why = whyNoClientGroup(mac)) GTEST_SKIP() << *why;
        openToOtherUsers(mac);
        client = installProgram(mac, "load-client", "ULVEXLoad");
        auto signing = mac.sim("sign", {client});
        ASSERT_EQ(signing.code, 0) << signing.err;
    }

    // The client program started as `uid` (root when absent), its JSON going to `out`.
    pid_t start(const std::vector<std::string>& arguments, std::optional<uid_t> uid,
                const std::string& out) {
        ProgramSpec spec;
        spec.path = client;
        spec.arguments = {mac.root()};
        spec.arguments.insert(spec.arguments.end(), arguments.begin(), arguments.end());
        spec.uid = uid;
        spec.stdoutPath = out;
        spec.stderrPath = out + ".err";
        spec.processGroup = mac.processGroup();
        return startProgram(spec);
    }
    nlohmann::json finish(pid_t pid, const std::string& out, std::chrono::minutes within) {
        auto status = waitProgram(pid, within);
        EXPECT_EQ(status, 0) << readFile(out + ".err");
        return nlohmann::json::parse(readFile(out), nullptr, false);
    }
    std::string scratch(const std::string& name) const {
        return stdfs::path(mac.root()).parent_path().string() + "/" + name;
    }

    testing::SimulatedMac mac;
    std::string client;
};

TEST_F(Load, SixtyFourClientsOfTwoAccountsGetEachTheirOwnReply) {
    const char* wanted = std::getenv("ULVEX_LOAD_REQUESTS");
    const int requests = wanted != nullptr ? std::atoi(wanted) : 1000;
    constexpr int perUser = platform::xpc::maxConnectionsPerUser;
    constexpr int ofRoot = platform::xpc::maxConnections - perUser;

    Daemon daemon(mac, true);
    ASSERT_TRUE(daemon.waitForLog("Listener resumed on")) << daemon.log();
    const pid_t helper = daemon.helperPid();
    ASSERT_GT(helper, 0);
    const Footprint started = footprintOf(helper);

    // The quiet round trips: one client, one call at a time.
    const std::string quietOut = scratch("quiet.json");
    auto quiet = finish(start({"quiet", "300"}, std::nullopt, quietOut), quietOut, 2min);
    ASSERT_TRUE(quiet.is_object()) << readFile(quietOut);
    ASSERT_EQ(quiet.value("lost", -1), 0) << quiet.dump();
    const auto quietPing = quiet["micros"]["ping"].get<std::vector<long>>();
    const auto quietStatus = quiet["micros"]["status"].get<std::vector<long>>();
    // Its connection gone and its idle workers ended (after 10 s), the helper is idle again
    // — having served: that is the measure for afterwards.
    const auto settled = [&](const Footprint& base) {
        return eventually(
            [&] {
                auto now = footprintOf(helper);
                return now.threads <= base.threads && now.descriptors <= base.descriptors;
            },
            20s);
    };
    ASSERT_TRUE(settled(started));
    const Footprint idle = footprintOf(helper);

    const std::string rootOut = scratch("root.json"), userOut = scratch("user.json");
    const auto began = std::chrono::steady_clock::now();
    pid_t rootClients =
        start({std::to_string(ofRoot), std::to_string(requests), "1"}, std::nullopt, rootOut);
    pid_t userClients = start({std::to_string(perUser), std::to_string(requests), "100000000"},
                              secondAccount, userOut);
    Results results;
    results.add(finish(rootClients, rootOut, 30min));
    results.add(finish(userClients, userOut, 30min));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    settled(idle);
    const Footprint after = footprintOf(helper);

    std::vector<long> status = results.micros["status"];
    status.insert(status.end(), results.micros["residue"].begin(), results.micros["residue"].end());
    const double quietStatusMedian = percentile(quietStatus, 0.5);
    const double statusP99 = percentile(status, 0.99);
    const double throughput = static_cast<double>(results.replied) / wall;
    // One status query at a time, each waiting for its reply.
    const double quietThroughput = quietStatusMedian > 0 ? 1e6 / quietStatusMedian : 0;
    std::cout << std::fixed << std::setprecision(1) << "load: " << ofRoot << " clients of root + "
              << perUser << " of uid " << secondAccount << " x " << requests
              << " calls: " << results.sent << " sent, " << results.replied << " replied, "
              << results.lost << " lost, " << results.doubled << " doubled, " << results.crossed
              << " crossed; " << results.busy << " of " << results.micros["change"].size()
              << " pf changes answered busy\n"
              << "load: throughput " << throughput << " calls/s over " << wall << " s on "
              << usableCores() << " cores (" << throughput / quietThroughput
              << "x the quiet one status query at a time, " << quietThroughput << " calls/s)\n"
              << "load: quiet round trip — ping p50 " << percentile(quietPing, 0.5)
              << " us, status query p50 " << quietStatusMedian << " us (p99 "
              << percentile(quietStatus, 0.99) << ")\n"
              << "load: under load — status queries p50 " << percentile(status, 0.5) << " us, p99 "
              << statusP99 << " us (" << statusP99 / quietStatusMedian
              << "x the quiet status query, " << statusP99 / percentile(quietPing, 0.5)
              << "x the quiet ping); ping p99 " << percentile(results.micros["ping"], 0.99)
              << " us; changes p50 " << percentile(results.micros["change"], 0.5) / 1000
              << " ms, p99 " << percentile(results.micros["change"], 0.99) / 1000 << " ms\n"
              << "load: helper threads " << idle.threads << " idle -> " << after.threads
              << " after, descriptors " << idle.descriptors << " -> " << after.descriptors
              << ", resident " << idle.residentKiB << " KiB -> " << after.residentKiB << " KiB\n";
    for (const auto& problem : results.problems)
        std::cout << "load: " << problem << "\n";

    const long expected = static_cast<long>(platform::xpc::maxConnections) * requests;
    EXPECT_EQ(results.sent, expected);
    EXPECT_EQ(results.replied, expected);
    EXPECT_EQ(results.lost, 0);
    EXPECT_EQ(results.doubled, 0);
    EXPECT_EQ(results.crossed, 0);
    EXPECT_LE(after.threads, idle.threads);
    EXPECT_LE(after.descriptors, idle.descriptors);
    // The allocator may keep a page here and there; a leak of a few bytes a call would not fit.
    EXPECT_LE(after.residentKiB, idle.residentKiB + 2 * 1024);
}

}  // namespace
}  // namespace ulvex::e2e
