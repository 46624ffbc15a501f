// ulvexctl hardkill against the whole daemon on a simulated Mac.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "HardKillDaemonMac.h"
#include "PseudoTerminal.h"

namespace ulvex::e2e {
namespace {

class HardKillCtl : public HardKillDaemonMac {
  protected:
    // ulvexctl with its standard error on a terminal; what the terminal showed.
    std::string onTerminal(const std::vector<std::string>& arguments, CtlResult& result) {
        PseudoTerminal terminal;
        EXPECT_TRUE(terminal.ready());
        ProgramSpec spec;
        spec.path = ctl;
        spec.arguments = {"--system-root", mac.root()};
        spec.arguments.insert(spec.arguments.end(), arguments.begin(), arguments.end());
        spec.stdoutPath = std::filesystem::path(mac.root()).parent_path().string() + "/tty.out";
        spec.stderrPath = terminal.path();
        pid_t pid = startProgram(spec);
        result.code = waitProgram(pid, std::chrono::seconds(30)).value_or(-1);
        result.out = readFile(spec.stdoutPath);
        return terminal.shown();
    }

    // The ICMP probe of the next engage answers (blocked) only after 1.3 s.
    void slowProbe() {
        ASSERT_EQ(
            mac.sim("fault", {"/sbin/ping", "--exit", "2", "--delay-ms", "1300", "--times", "1"})
                .code,
            0);
    }
};

TEST_F(HardKillCtl, OnAndOffThroughTheDaemon) {
    Daemon daemon(mac);
    auto on = runCtl(mac, ctl, {"hardkill", "on"});
    EXPECT_EQ(on.code, 0) << on.err;
    EXPECT_EQ(on.out, "Hard Kill on: engaged — this Mac is cut off from every network\n");
    EXPECT_EQ(on.err, "") << "not a terminal: no waiting note";
    EXPECT_FALSE(online());
    EXPECT_TRUE(daemon.waitForLog("Hard Kill ENGAGED — total blackout, all interfaces"));

    // What stands, each in one line.
    const std::vector<std::pair<std::vector<std::string>, std::string>> standing{
        {{"hardkill", "status"},
         "Hard Kill: STANDING, proven — owner uid 0 (root), reboot marker present\n"},
        {{"hardkill", "enforcement"},
         "Hard Kill enforcement: blackout rules loaded, pf enforcing, 0 connection(s) tracked, "
         "reboot marker present\n"},
        {{"hardkill", "proof"},
         "Hard Kill proof: proven — nothing passes traffic ahead of the blackout and pf has "
         "evaluated it\n"},
        {{"hardkill", "residue"},
         "Hard Kill residue: blackout rules loaded, reboot marker present, a pf reference of "
         "ULVEX's held\n"},
        {{"--json", "hardkill", "status"},
         "{\"rulesLoaded\":true,\"markerPresent\":true,\"error\":null,\"standing\":true,"
         "\"proven\":true,\"proofReason\":null,\"hardKillOwner\":0,\"hardKillOwnerName\":"
         "\"root\"}\n"},
        {{"--json", "hardkill", "enforcement"},
         "{\"rulesLoaded\":true,\"pfEnabled\":true,\"markerPresent\":true,\"stateCount\":0,"
         "\"error\":null}\n"},
        {{"--json", "hardkill", "proof"},
         "{\"proven\":true,\"reason\":null,\"error\":null,\"standing\":true}\n"},
        {{"--json", "hardkill", "residue"},
         "{\"rulesLoaded\":true,\"markerPresent\":true,\"referenceHeld\":true,\"error\":null}"
         "\n"},
    };
    for (const auto& [arguments, out] : standing) {
        auto result = runCtl(mac, ctl, arguments);
        EXPECT_EQ(result.code, 0) << result.err;
        EXPECT_EQ(result.out, out);
    }

    // Another account's lift changes nothing, and says so. (That user must reach the socket:
    // the directories above it are the test's own.)
    ASSERT_TRUE(mac.openToSecondAccounts());
    auto other = runCtl(mac, ctl, {"hardkill", "off"}, {}, 502);
    EXPECT_EQ(other.code, 1) << other.err;
    EXPECT_EQ(other.out, "");
    EXPECT_EQ(other.err,
              "ulvexctl: Hard Kill off: the blackout of uid 0 (root) still stands and was not "
              "touched — only that account, an uninstall or the rescue script can lift it\n");
    EXPECT_FALSE(online());
    EXPECT_EQ(runCtl(mac, ctl, {"hardkill", "status"}, {}, 502).out,
              "Hard Kill: STANDING, proven — owner uid 0 (root), reboot marker present\n");
    // Its engage is answered as done, and the blackout stays the other account's: said so.
    const std::vector<CtlResult> engaged{runCtl(mac, ctl, {"hardkill", "on"}, {}, 502),
                                         runCtl(mac, ctl, {"--json", "hardkill", "on"}, {}, 502)};
    EXPECT_EQ(engaged[0].code, 0) << engaged[0].err;
    EXPECT_EQ(engaged[0].out,
              "Hard Kill on: already standing — uid 0's (root); only that account, an uninstall "
              "or the rescue script can lift it\n");
    EXPECT_EQ(engaged[1].out,
              "{\"success\":true,\"message\":null,\"alreadyStanding\":true,\"hardKillOwner\":0,"
              "\"hardKillOwnerName\":\"root\"}\n");
    EXPECT_EQ(runCtl(mac, ctl, {"hardkill", "is-standing"}, {}, 502).code, 0);

    auto off = runCtl(mac, ctl, {"--json", "hardkill", "off"});
    EXPECT_EQ(off.code, 0) << off.err;
    EXPECT_EQ(off.out,
              "{\"success\":true,\"message\":null,\"standingBefore\":true,\"standingAfter\":"
              "false,\"hardKillOwner\":null,\"hardKillOwnerName\":null}\n");
    auto quiet = runCtl(mac, ctl, {"--json", "hardkill", "is-standing"});
    EXPECT_EQ(quiet.code, 1);
    EXPECT_EQ(quiet.out + quiet.err, "") << "the exit status is the answer";
    EXPECT_TRUE(online());
    auto nothing = runCtl(mac, ctl, {"hardkill", "off"});
    EXPECT_EQ(nothing.code, 0) << nothing.err;
    EXPECT_EQ(nothing.out, "Hard Kill off: nothing to lift — no blackout was standing\n");
    EXPECT_EQ(runCtl(mac, ctl, {"hardkill", "proof"}).out,
              "Hard Kill proof: nothing to prove — no blackout is standing\n");
    EXPECT_EQ(runCtl(mac, ctl, {"hardkill", "status"}).out,
              "Hard Kill: off — no blackout rules loaded, no reboot marker\n");
    EXPECT_EQ(runCtl(mac, ctl, {"hardkill", "residue"}).out,
              "Hard Kill residue: none — no blackout rules, no reboot marker, no pf reference\n");
    ASSERT_EQ(mac.sim("fault", {"/sbin/pfctl", "-a", "com.apple/999.com.ulvex.desktop", "-sr",
                                "--exit", "1", "--stderr",
                                "pfctl: DIOCGETRULES: Operation not permitted\n", "--times", "3"})
                  .code,
              0);
    // UNKNOWN once and pfctl's failure once, in the helper's words; the predicate's own status.
    const std::string unknown =
        "pfctl -a com.apple/999.com.ulvex.desktop -sr failed (1): pfctl: DIOCGETRULES: Operation "
        "not permitted — ULVEX's blackout state is UNKNOWN, not clear; no reboot marker";
    EXPECT_EQ(runCtl(mac, ctl, {"hardkill", "is-standing"}).code, 4);
    for (const auto& [command, line] : std::vector<std::pair<std::string, std::string>>{
             {"status", "Hard Kill: "}, {"enforcement", "Hard Kill enforcement: "}}) {
        auto result = runCtl(mac, ctl, {"hardkill", command});
        EXPECT_EQ(result.code, 1);
        EXPECT_EQ(result.err, "ulvexctl: " + line + unknown + "\n");
    }

    // A refusal, as a person reads it.
    ASSERT_EQ(mac.sim("fault", {"/sbin/pfctl", "-sr", "--exit", "1"}).code, 0);
    auto refused = runCtl(mac, ctl, {"hardkill", "on"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "ulvexctl: Hard Kill was NOT engaged: the current pf ruleset could not be read, so "
              "ULVEX cannot tell whether another rule would let traffic past the blackout. "
              "Nothing was changed and you are still online.\n");

    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"hardkill"}, {"hardkill", "sideways"}, {"hardkill", "on", "extra"}}) {
        EXPECT_EQ(runCtl(mac, ctl, arguments).code, 2) << ::testing::PrintToString(arguments);
    }
}

// A call still waiting after a second says so on a terminal, and only there.
TEST_F(HardKillCtl, ASlowCallSaysItIsWaitingOnATerminal) {
    Daemon daemon(mac);
    slowProbe();
    CtlResult result;
    auto shown = onTerminal({"hardkill", "on"}, result);
    EXPECT_EQ(result.code, 0);
    EXPECT_NE(shown.find("ulvexctl: still waiting — the helper proves the cut with outbound "
                         "probes before it answers"),
              std::string::npos)
        << shown;
    EXPECT_EQ(result.out, "Hard Kill on: engaged — this Mac is cut off from every network\n");

    // A quick call says nothing; neither does a slow one with --json.
    shown = onTerminal({"hardkill", "off"}, result);
    EXPECT_EQ(shown, "");
    slowProbe();
    shown = onTerminal({"--json", "hardkill", "on"}, result);
    EXPECT_EQ(shown, "");
    EXPECT_EQ(result.out,
              "{\"success\":true,\"message\":null,\"alreadyStanding\":false,\"hardKillOwner\":"
              "null,\"hardKillOwnerName\":null}\n");
}

}  // namespace
}  // namespace ulvex::e2e
