// ulvexctl uninstall and terminate against the whole daemon under ulvex-sim launchd: the helper
// never leaves a blackout behind, removes its files without following a link, and unloads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "HardKillDaemonMac.h"
#include "PseudoTerminal.h"
#include "pf/StatePaths.h"
#include "platform/xpc.h"
#include "service/UlvexHelperConstants.h"
#include "support/DeepTree.h"

namespace ulvex::e2e {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string done =
    "Uninstall: done — the ULVEX Helper removed itself and unloads in a moment\n";
const std::string plist = "/Library/LaunchDaemons/com.ulvex.desktop.helper.plist";
const std::string bundle = "/Library/PrivilegedHelperTools/com.ulvex.desktop/ULVEX Helper.app";
const std::string installDir = "/Library/PrivilegedHelperTools/com.ulvex.desktop";
const std::string rescueScript = installDir + "/hardkill-deactivate.sh";
const std::string olderDir = "/usr/local/lib/com.ulvex.desktop";
const std::string bootedOut =
    "ulvex-sim launchd: system/com.ulvex.desktop.helper booted out — service unloaded, socket "
    "removed";

// Sets or clears the immutable attribute; false where the file system has none.
bool setImmutable(const std::string& path, bool on) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
}

class Uninstall : public HardKillDaemonMac {
  protected:
    void SetUp() override {
        HardKillDaemonMac::SetUp();
        daemon = std::make_unique<Daemon>(mac);
    }
    void TearDown() override {
        if (!immutable.empty()) setImmutable(immutable, false);
    }

    CtlResult ctlCall(const std::vector<std::string>& arguments,
                      std::optional<uid_t> uid = std::nullopt) {
        return runCtl(mac, ctl, arguments, {}, uid);
    }
    std::string receipts() const { return mac.run("/usr/sbin/pkgutil", {"--pkgs"}).out; }
    // The state directory with something in it, which the uninstall never removes.
    void stateDirectoryInUse() {
        stdfs::create_directories(mac.hostPath(pf::stateDirectory));
        std::ofstream(mac.hostPath(pf::stateDirectory + "/keep")) << "mine";
    }
    bool stateDirectoryKept() const { return exists(pf::stateDirectory + "/keep"); }
    // The helper's files are all still there.
    bool nothingRemoved() const {
        return exists(plist) && exists(bundle) && exists(rescueScript) &&
               receipts() == "com.ulvex.desktop.helper\n";
    }

    std::unique_ptr<Daemon> daemon;
    std::string immutable;  // a file made immutable, cleared again at the end
};

// Asked on a terminal: no is no; yes removes everything but the state directory, then launchd
// unloads the helper about 0.15 s after the reply.
TEST_F(Uninstall, WithNoBlackoutAfterConfirmationOnATerminal) {
    stateDirectoryInUse();
    // An older version's install directory, as it left it.
    stdfs::create_directories(mac.hostPath(olderDir));
    std::ofstream(mac.hostPath(olderDir + "/hardkill-deactivate.sh")) << "#!/bin/sh\n";
    ASSERT_TRUE(nothingRemoved());

    auto onTerminal = [&](const std::string& answer, CtlResult& result) {
        PseudoTerminal terminal;
        EXPECT_TRUE(terminal.ready());
        int in = ::open(terminal.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ProgramSpec spec;
        spec.path = ctl;
        spec.arguments = {"--system-root", mac.root(), "uninstall"};
        spec.stdinFd = in;
        spec.stdoutPath = stdfs::path(mac.root()).parent_path().string() + "/uninstall.out";
        terminal.type(answer);
        pid_t pid = startProgram(spec);
        result.code = waitProgram(pid, std::chrono::seconds(30)).value_or(-1);
        result.out = readFile(spec.stdoutPath);
        ::close(in);
    };
    CtlResult declined;
    onTerminal("n\n", declined);
    EXPECT_EQ(declined.code, 1);
    EXPECT_EQ(declined.out, "Uninstall cancelled — nothing was changed.\n");
    EXPECT_TRUE(nothingRemoved());
    // Without a terminal nobody was asked: only --yes says so.
    auto unasked = ctlCall({"uninstall"});
    EXPECT_EQ(unasked.code, 2);
    EXPECT_NE(unasked.err.find("needs --yes"), std::string::npos) << unasked.err;
    EXPECT_TRUE(nothingRemoved());
    EXPECT_EQ(daemon->log().find("uninstallSelf requested"), std::string::npos);

    CtlResult result;
    onTerminal("y\n", result);
    auto replied = Clock::now();
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.out, done);
    ASSERT_TRUE(daemon->waitForLog(bootedOut)) << daemon->log();
    EXPECT_LT(Clock::now() - replied, std::chrono::seconds(1));
    EXPECT_EQ(daemon->waitForExit(std::chrono::seconds(5)), 0);

    const std::string log = daemon->log();
    for (const char* line : {
             "uninstallSelf requested — beginning on-disk cleanup",
             "uninstallSelf: final clear proof holds — no blackout, no pf reference of ours — "
             "deleting on disk",
             "pkgutil --forget OK",
             "removed plist <private>",
             "removed app bundle <private>",
             "removed install directory <private>",
             "removed the pre-2.5.2 install directory /usr/local/lib/com.ulvex.desktop",
             "uninstallSelf: kicking launchctl bootout",
             "ulvex-sim launchd: helper killed by signal 15",
         }) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    for (const auto& path : {plist, bundle, rescueScript, installDir, olderDir})
        EXPECT_FALSE(exists(path)) << path;
    EXPECT_TRUE(stateDirectoryKept());
    EXPECT_EQ(receipts(), "");
    EXPECT_FALSE(exists("/var/run/com.ulvex.desktop.helper.socket"));
    EXPECT_EQ(ctlCall({"ping"}).code, 3) << "unloaded: nothing starts the helper again";
}

TEST_F(Uninstall, AnotherAccountsBlackoutIsLiftedFirst) {
    ASSERT_TRUE(mac.openToSecondAccounts());
    ASSERT_EQ(ctlCall({"hardkill", "on"}, 501).code, 0);
    ASSERT_FALSE(online());

    auto result = ctlCall({"uninstall", "--yes"});
    EXPECT_EQ(result.out, done) << result.err;
    EXPECT_TRUE(online());
    EXPECT_TRUE(pfReferences().empty());
    EXPECT_EQ(callsOf("/usr/sbin/ipconfig"), 1u) << "DHCP nudged after the lift";
    EXPECT_FALSE(exists(pf::hardKillFlagFile));
    EXPECT_FALSE(exists(pf::hardKillOwnerFile));
    EXPECT_FALSE(exists(plist));
    const std::string log = daemon->log();
    EXPECT_NE(log.find("uninstallSelf: Hard Kill is armed (or pf is unreadable, which counts the "
                       "same) — lifting it first"),
              std::string::npos);
    EXPECT_NE(log.find("uninstallSelf: blackout lifted and verified"), std::string::npos);
    EXPECT_EQ(daemon->waitForExit(std::chrono::seconds(5)), 0);
}

// Watched while the lift runs: its reading of the blackout rules once they are flushed is slowed,
// and while that reading is under way (the lift not yet proven) the helper's files, the rescue
// script among them, are all still there. They go only once the lift is proven.
TEST_F(Uninstall, TheFilesAreThereWhileTheLiftRuns) {
    ASSERT_TRUE(mac.openToSecondAccounts());
    ASSERT_EQ(ctlCall({"hardkill", "on"}, 501).code, 0);
    const std::string script = installDir + "/hardkill-deactivate.sh";
    ASSERT_TRUE(nothingRemoved());
    const bool scriptInstalled = exists(script);
    // An emptied anchor lists nothing: the slowed reading answers as pf would.
    ASSERT_EQ(mac.sim("fault", {"/sbin/pfctl", "-a", pf::blackoutAnchor, "-sr", "--delay-ms",
                                "1500", "--times", "1"})
                  .code,
              0);
    auto readingUnderWay = [&] {
        for (const auto& fault : mac.state("faults").value("faults", nlohmann::json::array()))
            if (fault.value("tool", "") == "/sbin/pfctl" && fault["times"] != 0) return false;
        return true;
    };
    ProgramSpec spec;
    spec.path = ctl;
    spec.arguments = {"--system-root", mac.root(), "uninstall", "--yes"};
    spec.stdoutPath = stdfs::path(mac.root()).parent_path().string() + "/watched.out";
    pid_t pid = startProgram(spec);
    std::optional<Clock::time_point> readingSince;
    int watched = 0;
    std::optional<int> code;
    while (!(code = waitProgram(pid, std::chrono::milliseconds(5)))) {
        if (!readingSince && readingUnderWay()) readingSince = Clock::now();
        // Well inside the 1.5 s the reading takes.
        if (!readingSince || Clock::now() - *readingSince > std::chrono::milliseconds(700))
            continue;
        ++watched;
        EXPECT_FALSE(exists(pf::hardKillFlagFile)) << "the lift is under way";
        for (const auto& path : {plist, bundle, installDir})
            EXPECT_TRUE(exists(path)) << path;
        if (scriptInstalled) {
            EXPECT_TRUE(exists(script));
        }
        if (::testing::Test::HasFailure()) break;
    }
    if (!code) code = waitProgram(pid, std::chrono::seconds(30));
    EXPECT_EQ(code, 0);
    EXPECT_GT(watched, 0) << "the watch never saw the lift's reading under way";
    EXPECT_EQ(readFile(spec.stdoutPath), done);
    EXPECT_FALSE(exists(plist));
    EXPECT_TRUE(online());
}

TEST_F(Uninstall, PfNotAnsweringRefusesAndReleasesTheClaim) {
    ASSERT_EQ(
        mac.sim("fault", {"/sbin/pfctl", "-a", pf::blackoutAnchor, "-sr", "--exit", "1"}).code, 0);
    auto result = ctlCall({"uninstall", "--yes"});
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.err,
              "ulvexctl: Refusing to uninstall: Hard Kill is still enforcing (or pf is "
              "not answering, which counts the same) and removing the Helper would take away the "
              "only way to lift it. Turn Hard Kill off first, or run hardkill-deactivate.sh as "
              "root — it is installed beside the Helper at "
              "/Library/PrivilegedHelperTools/com.ulvex.desktop/hardkill-deactivate.sh.\n");
    EXPECT_TRUE(nothingRemoved());
    ASSERT_EQ(mac.sim("fault", {"--clear"}).code, 0);
    auto on = ctlCall({"hardkill", "on"});
    EXPECT_EQ(on.out, "Hard Kill on: engaged — this Mac is cut off from every network\n")
        << "the claim was given up";
    EXPECT_EQ(daemon->waitForExit(std::chrono::milliseconds(300)), std::nullopt)
        << "launchd still holds the service";
}

// While one uninstall runs (its pkgutil is slow), a second uninstall and an engage are refused.
TEST_F(Uninstall, TwoAtOnceAndAnEngageBetweenClaimAndExit) {
    ASSERT_EQ(mac.sim("fault", {"/usr/sbin/pkgutil", "--delay-ms", "700", "--times", "1"}).code, 0);
    ProgramSpec first;
    first.path = ctl;
    first.arguments = {"--system-root", mac.root(), "uninstall", "--yes"};
    first.stdoutPath = stdfs::path(mac.root()).parent_path().string() + "/first.out";
    pid_t pid = startProgram(first);
    ASSERT_TRUE(daemon->waitForLog("uninstallSelf: final clear proof holds"));

    auto second = ctlCall({"uninstall", "--yes"});
    EXPECT_EQ(second.err,
              "ulvexctl: An uninstall is already under way (or pf is busy). Nothing was "
              "changed; try again in a moment.\n");
    auto engage = ctlCall({"hardkill", "on"});
    EXPECT_EQ(engage.err,
              "ulvexctl: The ULVEX Helper is being uninstalled — Hard Kill cannot be "
              "engaged while that is under way. Finish or cancel the uninstall, then try again.\n");
    EXPECT_TRUE(online());

    EXPECT_EQ(waitProgram(pid, std::chrono::seconds(10)), 0);
    EXPECT_EQ(readFile(first.stdoutPath), done);
    EXPECT_EQ(daemon->waitForExit(std::chrono::seconds(5)), 0);
}

// The console user, who may write /usr/local/lib, renames another package's root-owned tree to
// the older install directory's name: the uninstall removes none of it (not through the link in
// it either), names what it left, and the rest still goes.
TEST_F(Uninstall, ARenamedRootOwnedTreeInPlaceOfTheOlderInstallDirectory) {
    stateDirectoryInUse();
    ASSERT_TRUE(mac.openToSecondAccounts());
    const std::string lib = mac.hostPath("/usr/local/lib");
    stdfs::create_directories(lib + "/other.package/share");
    std::ofstream(lib + "/other.package/libother.dylib") << "root's";
    std::ofstream(lib + "/other.package/share/data") << "root's";
    stdfs::create_directory_symlink(mac.hostPath(pf::stateDirectory),
                                    lib + "/other.package/escape");
    ASSERT_EQ(::chmod(mac.hostPath("/usr/local").c_str(), 0755), 0);
    ASSERT_EQ(::chown(lib.c_str(), 501, 20), 0);
    auto renamed = runAs(mac, "/bin/mv", {lib + "/other.package", mac.hostPath(olderDir)}, 501);
    ASSERT_EQ(renamed.code, 0) << renamed.err;

    auto result = ctlCall({"uninstall", "--yes"});
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.err,
              "ulvexctl: /usr/local/lib/com.ulvex.desktop still exists — it holds what no "
              "version of the Helper installed there, left in place: escape, libother.dylib, "
              "share/\n");
    EXPECT_EQ(readFile(mac.hostPath(olderDir + "/libother.dylib")), "root's");
    EXPECT_EQ(readFile(mac.hostPath(olderDir + "/share/data")), "root's");
    EXPECT_TRUE(stdfs::is_symlink(mac.hostPath(olderDir + "/escape")));
    EXPECT_TRUE(stateDirectoryKept());
    EXPECT_NE(daemon->log().find("left the pre-2.5.2 install directory "
                                 "/usr/local/lib/com.ulvex.desktop in place"),
              std::string::npos);
    EXPECT_FALSE(exists(plist));
    EXPECT_FALSE(exists(installDir));
    EXPECT_TRUE(daemon->waitForLog(bootedOut));
    EXPECT_EQ(daemon->waitForExit(std::chrono::seconds(5)), 0);
}

// The older install directory cannot be removed: the reply says so, the rest still goes and
// the helper still unloads.
TEST_F(Uninstall, AnOlderInstallDirectoryThatCannotBeRemoved) {
    stdfs::create_directories(mac.hostPath(olderDir));
    const std::string script = mac.hostPath(olderDir + "/hardkill-deactivate.sh");
    std::ofstream(script) << "#!/bin/sh\n";
    if (!setImmutable(script, true)) GTEST_SKIP() << "no immutable files on this file system";
    immutable = script;

    auto result = ctlCall({"uninstall", "--yes"});
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.err,
              "ulvexctl: /usr/local/lib/com.ulvex.desktop still exists — it is writable "
              "by the console user and holds a root-executable rescue script; remove it by hand "
              "with sudo rm -rf\n");
    EXPECT_NE(daemon->log().find("could not remove /usr/local/lib/com.ulvex.desktop: cannot "
                                 "remove an entry under /usr/local/lib/com.ulvex.desktop: "),
              std::string::npos);
    EXPECT_FALSE(exists(plist));
    EXPECT_FALSE(exists(installDir));
    EXPECT_TRUE(daemon->waitForLog(bootedOut));
    EXPECT_EQ(daemon->waitForExit(std::chrono::seconds(5)), 0);
}

// A file of the bundle cannot be removed: the reply names the bundle's removal and the install
// directory's around it by their labels, each with its error, and the rest still goes.
TEST_F(Uninstall, ABundleThatCannotBeRemoved) {
    const std::string stuck = mac.hostPath(bundle + "/stuck");
    std::ofstream(stuck) << "x";
    if (!setImmutable(stuck, true)) GTEST_SKIP() << "no immutable files on this file system";
    immutable = stuck;

    auto result = ctlCall({"uninstall", "--yes"});
    EXPECT_EQ(result.code, 1);
    EXPECT_TRUE(result.err.starts_with("ulvexctl: appBundle: cannot remove an entry under " +
                                       bundle + ": "))
        << result.err;
    EXPECT_NE(result.err.find("; binDir: cannot remove an entry under " + installDir + ": "),
              std::string::npos)
        << result.err;
    const std::string log = daemon->log();
    EXPECT_NE(log.find("removed plist <private>"), std::string::npos) << log;
    EXPECT_NE(log.find("app-bundle removal failed: <private>"), std::string::npos) << log;
    EXPECT_NE(log.find("install-dir removal failed: <private>"), std::string::npos) << log;
    EXPECT_FALSE(exists(plist));
    EXPECT_TRUE(daemon->waitForLog(bootedOut));
    EXPECT_EQ(daemon->waitForExit(std::chrono::seconds(5)), 0);
}

// The peak resident memory of a process in kB (VmHWM), or absent once it is gone.
std::optional<long> peakResidentKB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
    }
    return std::nullopt;
}

// The console user nests the older install directory 3000 levels deep with the longest names:
// the helper removes the rescue script, leaves the tree without descending it and without its
// memory growing, says so, and the rest of the uninstall goes on.
TEST_F(Uninstall, AnOlderInstallDirectoryNestedPastTheBound) {
    stdfs::create_directories(mac.hostPath("/usr/local/lib"));
    const std::string deep = mac.hostPath(olderDir);
    ASSERT_TRUE(testing::makeDeepTree(deep, 3000));
    struct Cleanup {
        std::string top;
        ~Cleanup() { testing::removeDeepTree(top); }
    } cleanup{deep};
    std::ofstream(deep + "/hardkill-deactivate.sh") << "#!/bin/sh\n";

    ASSERT_EQ(ctlCall({"ping"}).code, 0);
    const pid_t helper = daemon->helperPid();
    ASSERT_GT(helper, 0);
    std::atomic<long> peak = 0;
    std::atomic<bool> stop = false;
    std::thread watch([&] {
        while (!stop) {
            if (auto kB = peakResidentKB(helper)) peak = std::max(peak.load(), *kB);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // Its first look before the uninstall: one that begins late would see no helper at all.
    EXPECT_TRUE(eventually([&] { return peak.load() > 0; }));
    auto result = ctlCall({"uninstall", "--yes"});
    stop = true;
    watch.join();
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.err,
              "ulvexctl: /usr/local/lib/com.ulvex.desktop still exists — it holds what no "
              "version of the Helper installed there, left in place: " +
                  testing::deepTreeName() + "/\n");
    EXPECT_FALSE(exists(olderDir + "/hardkill-deactivate.sh"));
    EXPECT_GT(peak.load(), 0);
    EXPECT_LT(peak.load(), 64 * 1024) << "the helper's peak resident kB";
    EXPECT_FALSE(exists(plist));
    EXPECT_FALSE(exists(installDir));
    EXPECT_TRUE(daemon->waitForLog(bootedOut));
}

// No receipt is only logged; an older install directory swapped for a link before its removal
// loses the link, never what it points at.
TEST_F(Uninstall, NoReceiptAndALinkInPlaceOfTheOlderInstallDirectory) {
    ASSERT_EQ(
        mac.run("/usr/sbin/pkgutil", {"--forget", UlvexHelperConstants::machServiceName}).code, 0);
    stateDirectoryInUse();
    stdfs::create_directories(mac.hostPath("/usr/local/lib"));
    stdfs::create_directory_symlink(mac.hostPath(pf::stateDirectory), mac.hostPath(olderDir));

    auto result = ctlCall({"uninstall", "--yes"});
    EXPECT_EQ(result.out, done) << result.err;
    EXPECT_NE(daemon->log().find("pkgutil --forget non-zero exit 1 (no receipt is fine): No "
                                 "receipt for 'com.ulvex.desktop.helper' found at '/'."),
              std::string::npos);
    EXPECT_FALSE(exists(olderDir));
    EXPECT_TRUE(stateDirectoryKept());
}

// launchctl cannot unload it: the helper ends itself about 0.65 s after its reply.
TEST_F(Uninstall, TheExitFallbackWhenBootoutDoesNotTerminate) {
    ASSERT_EQ(mac.sim("fault", {"/bin/launchctl", "--exit", "5"}).code, 0);
    auto result = ctlCall({"uninstall", "--yes"});
    auto replied = Clock::now();
    EXPECT_EQ(result.out, done);
    ASSERT_TRUE(daemon->waitForLog("ulvex-sim launchd: helper exited with status 0"));
    auto took = Clock::now() - replied;
    EXPECT_GT(took, std::chrono::milliseconds(450));
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    EXPECT_NE(daemon->log().find("uninstallSelf: bootout didn't terminate us — exit(0) fallback"),
              std::string::npos);
    EXPECT_EQ(callsOf("/bin/launchctl"), 1u);
}

TEST_F(Uninstall, SelfTerminateAndAFreshHelperForTheNextRequest) {
    ASSERT_EQ(ctlCall({"ping"}).code, 0);
    auto result = ctlCall({"terminate"});
    auto replied = Clock::now();
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.out, "Terminate: the helper exits now; the next request starts a fresh one\n");
    ASSERT_TRUE(daemon->waitForLog("ulvex-sim launchd: helper exited with status 0"));
    EXPECT_LT(Clock::now() - replied, std::chrono::milliseconds(800));
    EXPECT_NE(daemon->log().find("selfTerminate requested — exiting after reply"),
              std::string::npos);
    EXPECT_EQ(ctlCall({"--json", "terminate"}).out, "{\"success\":true}\n")
        << "started afresh on demand";
    EXPECT_EQ(countOf(daemon->log(), "ulvex-sim launchd: started"), 2u);
}

// A terminating helper takes no new request: the ping and the uninstall after it reach a fresh
// one, and the uninstall that answers done has unloaded the service for real. Back to back, a few
// Macs in a row, since the fault was a race.
TEST(UninstallAfterTerminate, EndsUninstalledForReal) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        testing::SimulatedMac mac;
        ASSERT_TRUE(mac.ready());
        const std::string ctl = installCtl(mac, "ulvexctl");
        ASSERT_EQ(mac.sim("sign", {ctl}).code, 0);
        Daemon daemon(mac);
        ASSERT_EQ(runCtl(mac, ctl, {"ping"}).code, 0);

        auto terminated = runCtl(mac, ctl, {"terminate"});
        auto pinged = runCtl(mac, ctl, {"ping"});
        auto uninstalled = runCtl(mac, ctl, {"uninstall", "--yes"});
        EXPECT_EQ(terminated.code, 0) << terminated.err;
        EXPECT_EQ(pinged.out, "ULVEX Helper 2.10.0\n") << pinged.err;
        EXPECT_EQ(uninstalled.out, done) << uninstalled.err;

        EXPECT_EQ(daemon.waitForExit(std::chrono::seconds(5)), 0) << daemon.log();
        const std::string log = daemon.log();
        EXPECT_NE(log.find(bootedOut), std::string::npos) << log;
        EXPECT_EQ(log.find("cannot stat"), std::string::npos) << log;
        EXPECT_EQ(countOf(log, "selfTerminate requested"), 1u);
        EXPECT_EQ(countOf(log, "uninstallSelf requested"), 1u);
        for (const auto& path :
             {plist, bundle, installDir,
              platform::xpc::Listener::socketPath(UlvexHelperConstants::machServiceName)}) {
            EXPECT_FALSE(
                std::filesystem::exists(std::filesystem::symlink_status(mac.hostPath(path))))
                << path;
        }
        EXPECT_EQ(mac.run("/usr/sbin/pkgutil", {"--pkgs"}).out, "");
    }
}

}  // namespace
}  // namespace ulvex::e2e
