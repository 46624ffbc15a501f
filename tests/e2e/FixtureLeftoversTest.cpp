// A test binary killed at any point leaves nothing running and nothing within a bystander's
// reach: its fixtures' set-group-ID stand-in clients sit in trees only root and the tests' other
// accounts may enter, and whatever the fixtures started (launchd, the helper, a tool a fault
// holds, a client) dies with it. The victim is this program itself, run with a temporary
// directory of the test's own so that only what it made is looked at.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "E2ESupport.h"
#include "service/UlvexHelperConstants.h"
#include "support/PrivateTree.h"
#include "support/SigningMac.h"
#include "support/TestPaths.h"

namespace ulvex::e2e {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

const char* const pointVariable = "ULVEX_VICTIM_POINT";

// Accounts no test runs as: uid 502 without the tests' groups, 503, and 504 in staff (gid 20,
// a group of its own on Linux) as the tests' other accounts are.
const std::vector<std::pair<uid_t, gid_t>> bystanders{{502, 502}, {503, 503}, {504, 20}};

bool sameContents(const std::string& a, const std::string& b) {
    return readFile(a) == readFile(b);
}

// The set-group-ID programs of the client group under `directory`, the product's client aside.
std::vector<std::string> standInClients(const std::string& directory) {
    const std::string product = testing::buildPath("ulvexctl");
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(
             directory, stdfs::directory_options::skip_permission_denied, ec);
         it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat status {};
        if (::lstat(it->path().c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        if ((status.st_mode & S_ISGID) == 0 ||
            status.st_gid != static_cast<gid_t>(UlvexHelperConstants::clientGroupID))
            continue;
        if (!sameContents(it->path().string(), product)) found.push_back(it->path().string());
    }
    return found;
}

// Those of `paths` a bystander may execute, as "uid: path".
std::vector<std::string> reachable(const std::vector<std::string>& paths, const std::string& dir) {
    std::vector<std::string> found;
    if (paths.empty()) return found;
    for (auto [uid, gid] : bystanders) {
        std::vector<std::string> arguments{
            "--reuid=" + std::to_string(uid),
            "--regid=" + std::to_string(gid),
            "--clear-groups",
            "--",
            "/bin/sh",
            "-c",
            "for f; do if test -x \"$f\"; then echo \"$f\"; fi; done",
            "sh"};
        arguments.insert(arguments.end(), paths.begin(), paths.end());
        ProgramSpec spec;
        spec.path = "/usr/bin/setpriv";
        spec.arguments = arguments;
        spec.stdoutPath = dir + "/reachable.out";
        auto status = waitProgram(startProgram(spec), 10s);
        EXPECT_EQ(status, 0);
        std::istringstream lines(readFile(spec.stdoutPath));
        for (std::string line; std::getline(lines, line);)
            found.push_back(std::to_string(uid) + ": " + line);
    }
    return found;
}

// The victim: fixtures as the tests lay them out, then it waits to be killed. It exists only in
// a program started with the point to be killed at, so that no run of the suite lists it.
class FixtureVictim : public ::testing::Test {
  public:
    explicit FixtureVictim(std::string point) : point_(std::move(point)) {}
    void TestBody() override;

  private:
    std::string point_;
};

[[maybe_unused]] const bool victimRegistered = [] {
    const char* point = std::getenv(pointVariable);
    if (point == nullptr) return false;
    ::testing::RegisterTest(
        "FixtureVictim", "Run", nullptr, nullptr, __FILE__, __LINE__,
        [point = std::string(point)]() -> ::testing::Test* { return new FixtureVictim(point); });
    return true;
}();

void FixtureVictim::TestBody() {
    testing::SimulatedMac mac;
    ASSERT_TRUE(mac.ready());
    openToOtherUsers(mac);
    std::string ctl = installCtl(mac, "ulvexctl");
    std::string standIn = installProgram(mac, "admission-client", "Injector");
    ASSERT_EQ(mac.sim("sign", {ctl}).code, 0);
    ASSERT_EQ(mac.sim("sign", {standIn}).code, 0);
    testing::SigningMac signing;
    ASSERT_TRUE(signing.admitSecondAccounts()) << signing.error();
    std::string peer = signing.install("codesign-client", "ULVEX");
    ASSERT_EQ(signing.sign(peer), 0);
    Daemon daemon(mac, /*runAtLoad=*/true);
    ASSERT_TRUE(daemon.waitForLog("ulvex-sim launchd: started ")) << daemon.log();

    if (point_ == "tool") {
        // The helper's pfctl hangs under a fault, its client waiting for the reply.
        ASSERT_EQ(mac.sim("fault", {"/sbin/pfctl", "--hang"}).code, 0);
        ProgramSpec request;
        request.path = ctl;
        request.arguments = {"--system-root", mac.root(), "hardkill", "on"};
        request.processGroup = mac.processGroup();
        ASSERT_GT(startProgram(request), 0);
        ASSERT_TRUE(eventually([&] {
            for (pid_t pid : testing::processesNaming(mac.root())) {
                const auto cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
                if (cmdline.starts_with(mac.hostPath("/sbin/pfctl") + '\0')) return true;
            }
            return false;
        }));
    }
    std::cout << "ready " << std::endl;
    std::this_thread::sleep_for(60s);
    ADD_FAILURE() << "the victim was not killed";
}

class FixtureLeftovers : public ::testing::TestWithParam<const char*> {};

TEST_P(FixtureLeftovers, AKilledTestLeavesNothingRunningOrWithinReach) {
    // A temporary directory as the shared one is (1777), the test's own; short, as the socket
    // path inside the victim's Mac must stay short.
    testing::PrivateTree scratch("k");
    ASSERT_FALSE(scratch.path().empty()) << scratch.error();
    const std::string tmp = scratch.path() + "/t";
    ASSERT_EQ(::mkdir(tmp.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(tmp.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);

    ProgramSpec victim;
    victim.path = "/proc/self/exe";
    victim.arguments = {"--gtest_filter=FixtureVictim.Run"};
    victim.extraEnvironment = {"TMPDIR=" + tmp, std::string(pointVariable) + "=" + GetParam()};
    victim.stdoutPath = scratch.path() + "/victim.out";
    victim.stderrPath = scratch.path() + "/victim.err";
    pid_t pid = startProgram(victim);
    ASSERT_GT(pid, 0);
    const bool ready = eventually(
        [&] { return readFile(victim.stdoutPath).find("ready ") != std::string::npos; }, 30s);
    if (!ready) {
        ::kill(pid, SIGKILL);
        waitProgram(pid, 10s);
        FAIL() << readFile(victim.stdoutPath) << readFile(victim.stderrPath);
    }

    // While it runs: its stand-ins exist, and no bystander may run one.
    auto clients = standInClients(tmp);
    EXPECT_GE(clients.size(), 2u) << "the victim's stand-in clients";
    EXPECT_EQ(reachable(clients, scratch.path()), std::vector<std::string>{});
    EXPECT_FALSE(testing::processesNaming(tmp).empty());
    // A sweep while it runs takes nothing of it.
    testing::removeStaleTrees(tmp);
    EXPECT_EQ(standInClients(tmp), clients);

    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_EQ(waitProgram(pid, 10s), 128 + SIGKILL);
    EXPECT_TRUE(eventually([&] { return testing::processesNaming(tmp).empty(); }, 5s))
        << "still running from the killed test: "
        << ::testing::PrintToString(testing::processesNaming(tmp));
    EXPECT_EQ(reachable(standInClients(tmp), scratch.path()), std::vector<std::string>{});

    // The next fixture takes away what is left.
    testing::removeStaleTrees(tmp);
    std::vector<std::string> left;
    for (const auto& entry : stdfs::directory_iterator(tmp))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(KilledWhile, FixtureLeftovers, ::testing::Values("helperIdle", "tool"));

}  // namespace
}  // namespace ulvex::e2e
