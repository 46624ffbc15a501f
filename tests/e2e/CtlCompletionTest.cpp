// The shells' completion of ulvexctl: what the client says fits, and the scripts in a real
// bash, zsh and fish at a terminal, the client called through a variable as the README does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "E2ESupport.h"
#include "PseudoTerminal.h"
#include "support/TestPaths.h"

namespace ulvex::e2e {
namespace {

TEST(CtlCompletion, CandidatesComeFromTheParsersTree) {
    testing::SimulatedMac mac;
    ASSERT_TRUE(mac.ready());
    const std::string ctl = testing::buildPath("ulvexctl");
    struct Case {
        std::vector<std::string> words;  // after the program; the last is being completed
        std::string candidates;          // one a line
    };
    const Case cases[] = {
        {{"hardkill", "is"}, "is-standing\n"},
        {{"--timeout", "5", "lan"}, "lan-isolation\n"},
        {{"lan-isolation", ""}, "on\noff\nstatus\n"},
        // Positional choices, and file names where a file is wanted.
        {{"vpn-identity", ""}, "install\nrelease\n"},
        {{"vpn-identity", "install", ""}, "__files__\n"},
        {{"wifi", "add", "--password-file", ""}, "__files__\n"},
        {{"wifi", "known-networks", "-o", ""}, "__files__\n"},
        {{"--system-root", ""}, "__dirs__\n"},
        {{"service", "ipv4", "Wi-Fi", "m"}, "manual\n"},
        {{"wifi", "add", "Wi-Fi", "Home", "WPA3"}, "WPA3 Personal\nWPA3 Enterprise\n"},
        {{"completion", ""}, "bash\nzsh\nfish\n"},
        {{"call", "setHardK"}, "setHardKillWithEngaged:reply:\n"},
        {{"help", "hardkill", "pr"}, "proof\n"},
        {{"lan-isolation", "on", "--g"}, "--gateway\n--gateway6\n"},
        {{"hardkill", "on", ""}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        std::vector<std::string> arguments{"__complete"};
        arguments.insert(arguments.end(), c.words.begin(), c.words.end());
        auto result = runAs(mac, ctl, arguments, std::nullopt);
        EXPECT_EQ(result.code, 0) << result.err;
        EXPECT_EQ(result.out, c.candidates);
    }
}

// An interactive shell on a pseudo-terminal of its own, with the completion loaded.
class ShellAtATerminal {
  public:
    ShellAtATerminal(const std::vector<std::string>& command, const std::string& setup) {
        int slave = ::open(terminal_.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0) return;
        ProgramSpec spec;
        spec.path = "/usr/bin/setsid";
        spec.arguments = {"--ctty"};
        spec.arguments.insert(spec.arguments.end(), command.begin(), command.end());
        spec.extraEnvironment = {"PS1=$ ", "TERM=dumb"};
        spec.stdinFd = slave;
        spec.stdoutPath = terminal_.path();
        spec.stderrPath = terminal_.path();
        pid_ = startProgram(spec);
        ::close(slave);
        terminal_.type(setup + "\n");
        std::string seen;
        eventually([&] { return (seen += terminal_.shown()).find("ready") != std::string::npos; });
    }
    ~ShellAtATerminal() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        (void)waitProgram(pid_, std::chrono::seconds(5));
    }
    bool started() const { return pid_ > 0; }
    // Types `line` and a Tab; what the terminal showed until `expected` appeared (or 3 s
    // passed). The line is cleared again.
    std::string complete(const std::string& line, const std::string& expected) {
        (void)terminal_.shown(std::chrono::milliseconds(10));
        terminal_.type(line + "\t");
        std::string seen;
        eventually([&] { return (seen += terminal_.shown()).find(expected) != std::string::npos; },
                   std::chrono::seconds(3));
        terminal_.type("\x15");  // Ctrl-U: the line gone again
        (void)terminal_.shown(std::chrono::milliseconds(100));
        return seen;
    }

  private:
    PseudoTerminal terminal_;
    pid_t pid_ = -1;
};

TEST(CtlCompletion, RealShellsCompleteThroughAVariable) {
    if (::access("/usr/bin/setsid", X_OK) != 0) GTEST_SKIP() << "no setsid to give a terminal";
    testing::SimulatedMac mac;  // for its scratch directory
    ASSERT_TRUE(mac.ready());
    const std::string ctl = testing::buildPath("ulvexctl");
    const std::string files = std::filesystem::path(mac.root()).parent_path().string();
    std::ofstream(files + "/uniquely-named.p12").close();
    struct Shell {
        std::string program;
        std::vector<std::string> command;
        std::string setup;
    };
    const Shell shells[] = {
        {"/bin/bash",
         {"/bin/bash", "--norc", "--noprofile", "-i"},
         "ctl=" + ctl + "; eval \"$($ctl completion bash)\"; echo re''ady"},
        {"/usr/bin/zsh",
         {"/usr/bin/zsh", "-f", "-i"},
         "ctl=" + ctl +
             "; autoload -U compinit; compinit -u; source <($ctl completion zsh); echo re''ady"},
        {"/usr/bin/fish",
         {"/usr/bin/fish", "--no-config", "-i"},
         "set ctl " + ctl + "; " + ctl + " completion fish | source; echo re''ady"},
    };
    const std::vector<std::pair<std::string, std::string>> cases{
        {"$ctl hardk", "$ctl hardkill "},
        {"$ctl hardkill is-", "is-standing"},
        {"$ctl call setHardK", "setHardKillWithEngaged:reply:"},
        // A word with colons, and a quoted word with spaces, each one word.
        {"$ctl call setHardKillWithEngaged:re", "setHardKillWithEngaged:reply:"},
        {"$ctl wifi add Wi-Fi \"Harbour View 5G\" 8021", "8021XWEP"},
        {"$ctl completion fi", "fish"},
        {"$ctl vpn-identity install " + files + "/uniq", "uniquely-named.p12"},
        {"$ctl wifi add --password-file " + files + "/uniq", "uniquely-named.p12"},
    };
    int ran = 0;
    for (const auto& shell : shells) {
        if (::access(shell.program.c_str(), X_OK) != 0) continue;
        SCOPED_TRACE(shell.program);
        ShellAtATerminal at(shell.command, shell.setup);
        ASSERT_TRUE(at.started());
        ++ran;
        for (const auto& [typed, shown] : cases) {
            SCOPED_TRACE(typed);
            auto seen = at.complete(typed, shown);
            EXPECT_NE(seen.find(shown), std::string::npos) << seen;
        }
        // By its path, too.
        EXPECT_NE(at.complete(ctl + " lan-isolation sta", "status").find("status"),
                  std::string::npos);
    }
    if (ran == 0) GTEST_SKIP() << "none of bash, zsh and fish is installed";
}

// The manual page is made from the same parser: every subcommand in it, with its own help.
TEST(CtlCompletion, TheManualPageHoldsEverySubcommand) {
    const std::string manual = std::string(ULVEX_BUILD_DIR) + "/share/ulvexctl.1";
    if (!std::filesystem::exists(manual)) GTEST_SKIP() << "no help2man here: no manual page built";
    const std::string text = readFile(manual);
    for (const char* section :
         {".SS \"ulvexctl hardkill is-standing\"", ".SS \"ulvexctl lan-isolation status\"",
          ".SS \"ulvexctl wifi known-networks\"", "Usage: ulvexctl wifi add"})
        EXPECT_NE(text.find(section), std::string::npos) << section;
}

}  // namespace
}  // namespace ulvex::e2e
