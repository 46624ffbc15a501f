// The daemon spine: a ping's round trip through the client library and the helper beside the
// same framing echoed by a bare server (the floor), 16 clients at once, the same round trip while
// 64 hostile connections of another user are open, `ulvexctl ping` as a whole command beside
// ulvexctl's bare start and an empty program's, the helper's idle resident memory and its time from
// exec to listening.
//
// The helper admits only the installed client, so this program installs a copy of itself as the
// product's application in a fresh simulated Mac and runs from there (as root, set-group-ID to
// the client group); the hostile load is that copy again, run as uid 501.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "UlvexClient.h"
#include "platform/ignore_failure.h"
#include "platform/paths.h"
#include "platform/xpc.h"
#include "platform/xpc_client.h"
#include "service/UlvexHelperConstants.h"
#include "support/HelperOnMac.h"
#include "support/InstalledCopy.h"
#include "support/PrivateTree.h"
#include "support/TestPaths.h"

namespace {

using namespace ulvex;

// The bench measures nothing under a root it could not take: it stops there, saying why.
void useRoot(const std::string& root) {
    if (auto set = platform::paths::setSystemRoot(root); !set) {
        std::fprintf(stderr, "spine_bench: %s\n", set.error().message.c_str());
        std::abort();
    }
}
using Clock = std::chrono::steady_clock;

using Helper = bench::HelperOnMac;
using bench::runToEnd;

// Destroyed at exit, which ends the helper and removes its Mac.
Helper& helper() {
    static Helper instance;
    return instance;
}

void reportPercentiles(benchmark::State& state, std::vector<double>& micros) {
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    // Each thread reports its own percentiles; the figure shown is their mean.
    state.counters["p50_us"] =
        benchmark::Counter(micros[micros.size() / 2], benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] =
        benchmark::Counter(micros[std::min(micros.size() - 1, micros.size() * 99 / 100)],
                           benchmark::Counter::kAvgThreads);
}

template <typename Call>
void timedLoop(benchmark::State& state, Call&& call) {
    std::vector<double> micros;
    micros.reserve(1 << 16);
    for (auto _ : state) {
        auto begin = Clock::now();
        if (!call()) {
            state.SkipWithError("call failed");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
    state.SetItemsProcessed(state.iterations());
    reportPercentiles(state, micros);
}

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// The helper once started and idle, before any client has connected.
void BM_HelperIdleResidentMemory(benchmark::State& state) {
    auto& h = helper();
    if (!h.error.empty()) {
        state.SkipWithError(h.error.c_str());
        return;
    }
    for (auto _ : state)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    state.counters["rss_MiB"] = static_cast<double>(residentKiB(h.pid)) / 1024.0;
}
BENCHMARK(BM_HelperIdleResidentMemory)->Iterations(1);

void BM_PingRoundTrip(benchmark::State& state) {
    auto& h = helper();
    if (!h.error.empty()) {
        state.SkipWithError(h.error.c_str());
        return;
    }
    auto connected = client::HelperClient::connect();
    if (!connected) {
        state.SkipWithError("cannot connect");
        return;
    }
    auto& c = *connected;
    if (!c.ping(10).replied()) {
        state.SkipWithError("the helper refused this program");
        return;
    }
    timedLoop(state, [&] { return c.ping(10).replied(); });
}
BENCHMARK(BM_PingRoundTrip)->UseRealTime();
BENCHMARK(BM_PingRoundTrip)->Threads(16)->UseRealTime();

// The floor: a bare server on a socket of its own that answers each call frame with a reply
// frame, no admission and no dispatch.
struct EchoServer {
    std::string root;
    int fd = -1;
    std::mutex mutex;
    std::vector<std::thread> threads;

    EchoServer() {
        char pattern[] = "/tmp/ulvex-spine-echo-XXXXXX";
        root = mkdtemp(pattern);
        std::filesystem::create_directories(root + "/var/run");
        useRoot(root);
        std::string path = platform::paths::map(
            platform::xpc::Listener::socketPath(UlvexHelperConstants::machServiceName));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        listen(fd, 64);
        std::thread([this] {
            for (;;) {
                int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) return;
                std::thread(serve, client).detach();
            }
        }).detach();
    }

    static void serve(int client) {
        std::string greeting = platform::xpc::encodeGreeting(platform::xpc::Bytes(16, 1));
        send(client, greeting.data(), greeting.size(), MSG_NOSIGNAL);
        platform::xpc::FrameReader reader(platform::xpc::maxClientFrameBytes);
        char buffer[65536];
        for (;;) {
            ssize_t n = recv(client, buffer, sizeof(buffer), 0);
            if (n <= 0) break;
            reader.append(std::string_view(buffer, static_cast<std::size_t>(n)));
            for (auto next = reader.next(); std::holds_alternative<std::string>(next);
                 next = reader.next()) {
                auto items = platform::xpc::decodePayload(std::get<std::string>(next)).value();
                auto call = platform::xpc::parseCall(items).value();
                std::string reply = platform::xpc::encodeReply(
                    {call.serial, {platform::xpc::Value("ULVEX Helper 2.10.0")}});
                send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
        }
        close(client);
    }
};

void BM_RawSocketEcho(benchmark::State& state) {
    // Its serving threads outlive the benchmark, so the server is never destroyed; only its
    // directory is removed at exit.
    static EchoServer* server = [] {
        auto* created = new EchoServer;
        static std::string root = created->root;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
        });
        return created;
    }();
    useRoot(server->root);
    auto connected =
        platform::xpc::RemoteConnection::connect(UlvexHelperConstants::machServiceName);
    if (!connected) {
        state.SkipWithError("cannot connect");
        return;
    }
    auto& c = **connected;
    timedLoop(state, [&] {
        auto result = c.call("pingWithReply:", {}, std::chrono::seconds(10));
        return std::holds_alternative<platform::xpc::List>(result);
    });
    if (state.thread_index() == 0) useRoot(helper().root);
}
BENCHMARK(BM_RawSocketEcho)->UseRealTime();
BENCHMARK(BM_RawSocketEcho)->Threads(16)->UseRealTime();

// Another user's installed client holding 64 connections: those past its share are refused and
// tried again every 100 ms, and each one admitted sends half a frame and is cut at the frame
// deadline, so the helper sees a steady stream of them.
int hostileLoad(const std::string& root) {
    useRoot(root);
    std::vector<std::unique_ptr<platform::xpc::RemoteConnection>> held(64);
    const std::string halfFrame = std::string("\0\0\0\x64", 4) + "half";
    for (bool announced = false;; announced = true) {
        for (auto& slot : held) {
            if (slot) {
                pollfd wait{slot->descriptor(), POLLIN, 0};
                char byte;
                if (poll(&wait, 1, 0) == 0 || recv(slot->descriptor(), &byte, 1, 0) > 0) continue;
                slot.reset();
            }
            auto connected =
                platform::xpc::RemoteConnection::connect(UlvexHelperConstants::machServiceName);
            if (!connected) continue;
            slot = std::move(*connected);
            if (!slot->awaitGreeting(std::chrono::seconds(1)))
                platform::ignoreFailure(slot->sendRaw(halfFrame),
                                        "the helper cutting the connection is the load itself");
        }
        if (!announced) {
            char line[] = "hostile\n";
            if (write(1, line, sizeof(line) - 1) < 0) return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void BM_PingRoundTripWhileAnotherUserAttacks(benchmark::State& state) {
    auto& h = helper();
    if (!h.error.empty()) {
        state.SkipWithError(h.error.c_str());
        return;
    }
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
        state.SkipWithError("pipe");
        return;
    }
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    pid_t attacker =
        bench::spawnProgram({"/usr/bin/setpriv", "--reuid=501", "--regid=20",
                             "--groups=" + std::to_string(testing::secondAccountGroup()), "--",
                             self, "--hostile", h.root},
                            -1, pipeEnds[1], bench::diesWithProgram());
    close(pipeEnds[1]);
    char ready[16] = {};
    bool attacking = attacker > 0 && read(pipeEnds[0], ready, sizeof(ready)) > 0;
    close(pipeEnds[0]);
    auto connected = client::HelperClient::connect();
    if (!attacking || !connected) {
        state.SkipWithError("cannot start the attack or connect");
    } else {
        auto& c = *connected;
        timedLoop(state, [&] { return c.ping(10).replied(); });
    }
    if (attacker > 0) {
        kill(attacker, SIGKILL);
        waitpid(attacker, nullptr, 0);
    }
}
BENCHMARK(BM_PingRoundTripWhileAnotherUserAttacks)->UseRealTime();

// Whole commands, each run to its end: `ulvexctl ping` as a user runs it, a repeat client (its
// files verified once already), beside the same program started and ended without connecting,
// and beside an empty program's start (the floor).
void runToEndFor(benchmark::State& state, const std::vector<std::string>& command) {
    int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (runToEnd(command, devNull) != 0) state.SkipWithError("the command failed");
    std::vector<double> micros;
    for (auto _ : state) {
        auto begin = Clock::now();
        if (runToEnd(command, devNull) != 0) {
            state.SkipWithError("the command failed");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
    close(devNull);
    reportPercentiles(state, micros);
}
void runCtlFor(benchmark::State& state, const std::vector<std::string>& arguments) {
    auto& h = helper();
    if (!h.error.empty()) {
        state.SkipWithError(h.error.c_str());
        return;
    }
    std::vector<std::string> command{h.root + "/Applications/ulvexctl", "--system-root", h.root};
    command.insert(command.end(), arguments.begin(), arguments.end());
    runToEndFor(state, command);
}
void BM_CtlPingEndToEnd(benchmark::State& state) {
    runCtlFor(state, {"ping"});
}
void BM_CtlStartOnly(benchmark::State& state) {
    runCtlFor(state, {"--help"});
}
void BM_EmptyProgramStart(benchmark::State& state) {
    runToEndFor(state, {testing::testProgram("true")});
}
BENCHMARK(BM_CtlPingEndToEnd)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CtlStartOnly)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmptyProgramStart)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_HelperStartup(benchmark::State& state) {
    auto& h = helper();
    if (!h.error.empty()) {
        state.SkipWithError(h.error.c_str());
        return;
    }
    // A second Mac, so the running helper's socket stays untouched.
    char pattern[] = "/tmp/ulvex-spine-start-XXXXXX";
    std::string root = mkdtemp(pattern);
    runToEnd({testing::buildPath("ulvex-sim"), "init", root});
    std::vector<double> millis;
    for (auto _ : state) {
        Clock::duration took{};
        pid_t pid = Helper::start(root, took);
        millis.push_back(std::chrono::duration<double, std::milli>(took).count());
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    std::sort(millis.begin(), millis.end());
    state.counters["p50_ms"] = millis[millis.size() / 2];
    state.counters["max_ms"] = millis.back();
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_HelperStartup)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--hostile") return hostileLoad(argv[2]);
    return bench::runInstalledBenchmarks(argc, argv, "spine");
}
