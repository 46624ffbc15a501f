// Admission that no user can stall: each attack runs as uid 501 against the helper's listener
// with the real admission, in this process, while a genuine client of another user (502) must
// be served promptly; afterwards the service's threads, descriptors and memory are back where
// they were.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count (its header is not installed with every compiler).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "E2ESupport.h"
#include "platform/xpc.h"
#include "platform/xpc_client.h"
#include "service/UlvexHelperConstants.h"
#include "support/TestPaths.h"

namespace ulvex::e2e {
namespace {

constexpr uid_t attacker = 501;
constexpr uid_t bystander = 502;
// A frame begun must end within this here; the production deadline is 10 s.
constexpr std::chrono::milliseconds testFrameDeadline{300};
// What an attack may leave allocated: less than the 16 frames of 512 KiB it sends.
constexpr long heapMarginKiB = 4 * 1024;

struct Footprint {
    int connectionThreads = 0;
    int descriptors = 0;
    long heapKiB = 0;
};

// What the process has allocated and not freed. Not its resident size: that counts what the
// allocator keeps for reuse once freed (an arena for each of up to eight threads a core, and
// their pages, 2 MiB ones where the kernel has them free), and the pages of the program's files
// the run touched first, which differ from machine to machine and from one run to the next.
long heapInUseKiB() {
#if defined(__SANITIZE_ADDRESS__)
    return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
    const struct mallinfo2 heap = ::mallinfo2();
    return static_cast<long>((heap.uordblks + heap.hblkhd) / 1024);
#endif
}

Footprint footprint() {
    Footprint now;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name == "xpc connection") ++now.connectionThreads;
    }
    for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator("/proc/self/fd"))
        ++now.descriptors;
    now.heapKiB = heapInUseKiB();
    return now;
}

struct Attack {
    const char* name;
    // The program the attacker runs, made in the fixture's Mac and the attacker's directory.
    std::function<std::string(const testing::SimulatedMac& mac, const std::string& installed,
                              const std::string& userDir)>
        program;
    const char* mode;
    std::string greeted;   // the client's first line
    std::string finished;  // a second line it prints once the helper has dealt with it, or ""
    std::string logged;
};
void PrintTo(const Attack& attack, std::ostream* os) {
    *os << attack.name;
}

class AdmissionUnderAttack : public ::testing::TestWithParam<Attack> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(mac_.ready());
        if (auto why = whyNoClientGroup(mac_)) GTEST_SKIP() << *why;
        openToOtherUsers(mac_);
        userDir_ = userDirectory(mac_, attacker);
        installed_ = installProgram(mac_, "admission-client", "ULVEX");
        ctl_ = installCtl(mac_, "ulvexctl");
        for (const auto& program : {installed_, ctl_})
            ASSERT_EQ(mac_.sim("sign", {program}).code, 0);
        platform::xpc::ServiceLimits limits;
        limits.frame = testFrameDeadline;
        service_.emplace(mac_, platform::xpc::codesignPeerVerifier(), limits);
        expectBystanderServed();
        ASSERT_TRUE(eventually([&] { return footprint().connectionThreads == 0; }));
        idle_ = footprint();
    }

    void expectBystanderServed() {
        auto began = std::chrono::steady_clock::now();
        auto result = runCtl(mac_, ctl_, {"--timeout", "10", "ping"}, {}, bystander);
        auto took = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(result.code, 0) << result.err;
        EXPECT_LT(took, std::chrono::seconds(3)) << "the bystander waited";
    }

    testing::SimulatedMac mac_;
    std::string userDir_;
    std::string installed_;
    std::string ctl_;
    std::optional<InProcessService> service_;
    Footprint idle_;
};

TEST_P(AdmissionUnderAttack, OthersAreServedAndTheServiceReturnsToIdle) {
    const Attack& attack = GetParam();
    std::string program = attack.program(mac_, installed_, userDir_);
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    ProgramSpec spec;
    spec.path = program;
    spec.arguments = {mac_.root(), attack.mode, "64"};
    spec.uid = attacker;
    spec.stdinFd = input[0];
    spec.stdoutPath = userDir_ + "/attack.out";
    spec.stderrPath = userDir_ + "/attack.err";
    spec.processGroup = mac_.processGroup();
    pid_t pid = startProgram(spec);
    ::close(input[0]);
    auto printed = [&](const std::string& line) {
        return eventually([&] { return readFile(spec.stdoutPath).find(line) != std::string::npos; },
                          std::chrono::seconds(20));
    };
    EXPECT_TRUE(printed(attack.greeted)) << readFile(spec.stdoutPath) << readFile(spec.stderrPath);
    expectBystanderServed();
    if (!attack.finished.empty()) {
        EXPECT_TRUE(printed(attack.finished)) << readFile(spec.stdoutPath);
    }
    EXPECT_TRUE(service_->waitForLog(attack.logged));
    expectBystanderServed();

    ::close(input[1]);
    EXPECT_EQ(waitProgram(pid, std::chrono::seconds(10)), 0);
    Footprint after;
    EXPECT_TRUE(eventually([&] {
        after = footprint();
        return after.connectionThreads <= idle_.connectionThreads &&
               after.descriptors <= idle_.descriptors;
    })) << "connection threads "
        << after.connectionThreads << ", descriptors " << after.descriptors
        << " (idle: " << idle_.descriptors << ")";
    // The frames' memory is given back: one 512 KiB frame of nils once cost 48 MB.
    EXPECT_LT(after.heapKiB - idle_.heapKiB, heapMarginKiB)
        << after.heapKiB << " KiB allocated, " << idle_.heapKiB << " KiB idle";
}

INSTANTIATE_TEST_SUITE_P(
    Admission, AdmissionUnderAttack,
    ::testing::Values(
        Attack{"fifoAsTheSignature",
               [](const testing::SimulatedMac&, const std::string& installed,
                  const std::string& userDir) {
                   std::string program = userCopy(installed, userDir + "/ULVEX", attacker);
                   EXPECT_EQ(::mkfifo((program + ".codesig").c_str(), 0644), 0);
                   return program;
               },
               "idle", "greeted 0 refused 64", "", "does not run with the client group"},
        Attack{"sparseHugeExecutableWithAGenuineSignature",
               [](const testing::SimulatedMac&, const std::string& installed,
                  const std::string& userDir) {
                   std::string program = userCopy(installed, userDir + "/ULVEX", attacker);
                   userCopy(installed + ".codesig", program + ".codesig", attacker);
                   EXPECT_EQ(::truncate(program.c_str(), off_t{8} << 30), 0);
                   return program;
               },
               "idle", "greeted 0 refused 64", "", "does not run with the client group"},
        Attack{"idleGenuineClientsOfOneUser",
               [](const testing::SimulatedMac&, const std::string& installed, const std::string&) {
                   return installed;
               },
               "idle", "greeted 16 refused 48", "", "user 501 has 16 connections open"},
        Attack{"halfAFrame",
               [](const testing::SimulatedMac&, const std::string& installed, const std::string&) {
                   return installed;
               },
               "half", "greeted 16 refused 48", "closed 16",
               "a frame was not finished within 300 ms"},
        Attack{"aFrameOf512000Nils",
               [](const testing::SimulatedMac&, const std::string& installed, const std::string&) {
                   return installed;
               },
               "nils", "greeted 16 refused 48", "closed 16",
               "a list of 512000 items is over the limit"}),
    [](const auto& info) { return std::string(info.param.name); });

// Admission takes turns: one user's connections wait for the user's own turn, not the others',
// and one that has had no turn by its deadline is refused.
TEST(AdmissionTurns, OneUserWaitsForItsOwnTurnUntilTheDeadline) {
    testing::SimulatedMac mac;
    ASSERT_TRUE(mac.ready());
    openToOtherUsers(mac);
    std::string userDir = userDirectory(mac, attacker);
    std::string client =
        userCopy(testing::testProgram("admission-client"), userDir + "/client", attacker);

    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int inside = 0, mostInside = 0, rootInside = 0;
    auto admitAny = admitAnyPeer();
    platform::xpc::PeerVerifier gated{
        [&](const platform::codesign::Peer& peer, const platform::codesign::AdmissionDemand& d) {
            bool ours = peer.pid == ::getpid();
            std::unique_lock lock(mutex);
            (ours ? rootInside : inside) += 1;
            mostInside = std::max(mostInside, inside);
            changed.notify_all();
            changed.wait(lock, [&] { return open; });
            if (!ours) --inside;
            lock.unlock();
            return admitAny.verify(peer, d);
        },
        admitAny.currentImage};
    platform::xpc::ServiceLimits limits;
    limits.admissionsPerUser = 1;
    limits.admission = std::chrono::milliseconds(1500);
    InProcessService service(mac, gated, limits);

    std::vector<std::pair<pid_t, std::string>> attackers;
    for (int i = 0; i < 3; ++i) {
        ProgramSpec spec;
        spec.path = client;
        spec.arguments = {mac.root(), "idle", "1"};
        spec.uid = attacker;
        spec.stdoutPath = userDir + "/turn-" + std::to_string(i);
        spec.processGroup = mac.processGroup();
        attackers.emplace_back(startProgram(spec), spec.stdoutPath);
    }
    auto rootClient =
        platform::xpc::RemoteConnection::connect(UlvexHelperConstants::machServiceName);
    ASSERT_TRUE(rootClient.has_value());
    {
        std::unique_lock lock(mutex);
        // Root is not held up by the user's connections waiting for their turn.
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10),
                                     [&] { return inside == 1 && rootInside == 1; }));
    }
    // The other two of the user wait, then give up at their deadline.
    EXPECT_TRUE(service.waitForLog("no turn in admission before its deadline", 2));
    {
        std::lock_guard lock(mutex);
        open = true;
        EXPECT_EQ(mostInside, 1);
    }
    changed.notify_all();
    EXPECT_FALSE((*rootClient)->awaitGreeting(std::chrono::seconds(10)));
    int greeted = 0;
    for (auto& [pid, output] : attackers) {
        EXPECT_EQ(waitProgram(pid, std::chrono::seconds(10)), 0);
        greeted += readFile(output).find("greeted 1") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(greeted, 1);
}

}  // namespace
}  // namespace ulvex::e2e
