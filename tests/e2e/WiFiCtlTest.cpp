// ulvexctl's Wi-Fi subcommands against the whole daemon on a simulated Mac.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "E2ESupport.h"

namespace ulvex::e2e {
namespace {

const std::string knownNetworks = "/Library/Preferences/com.apple.wifi.known-networks.plist";

// The digest the simulated networksetup keeps of the password it was given, for the first
// network in the preferred list.
std::string firstPasswordDigest(const testing::SimulatedMac& mac) {
    const auto sc = mac.state("sc");
    return sc["wifi"]["en0"]["preferredNetworks"][0].value("passwordSHA256", std::string());
}

// ulvexctl started with `stdinFd` as its standard input; output and error go to files named
// after `name` beside the Mac.
struct StartedCtl {
    pid_t pid;
    std::string outPath, errPath;
    CtlResult wait() const {
        CtlResult result;
        result.code = waitProgram(pid, std::chrono::seconds(30)).value_or(-1);
        result.out = readFile(outPath);
        result.err = readFile(errPath);
        return result;
    }
};

StartedCtl startCtl(const testing::SimulatedMac& mac, const std::string& ctl,
                    const std::vector<std::string>& arguments, int stdinFd,
                    const std::string& name) {
    const std::string scratch =
        std::filesystem::path(mac.root()).parent_path().string() + "/" + name;
    ProgramSpec spec;
    spec.path = ctl;
    spec.arguments = {"--system-root", mac.root()};
    spec.arguments.insert(spec.arguments.end(), arguments.begin(), arguments.end());
    spec.stdoutPath = scratch + ".out";
    spec.stderrPath = scratch + ".err";
    spec.stdinFd = stdinFd;
    spec.processGroup = mac.processGroup();
    return {startProgram(spec), spec.stdoutPath, spec.stderrPath};
}

TEST(WiFiCtl, PowerAddAndTheKnownNetworksFile) {
    testing::SimulatedMac mac;
    ASSERT_TRUE(mac.ready());
    std::string ctl = installCtl(mac, "ulvexctl");
    ASSERT_EQ(mac.sim("sign", {ctl}).code, 0);
    const std::string scratch = std::filesystem::path(mac.root()).parent_path().string();
    const std::string passwordFile = scratch + "/password";
    std::ofstream(passwordFile) << "p4ss word!\n";
    const std::string shortPassword = scratch + "/short";
    std::ofstream(shortPassword) << "12345\n";
    Daemon daemon(mac);

    const std::vector<CtlCase> cases = {
        {{"wifi", "power", "Wi-Fi", "off"}, 0, "Wi-Fi power: off\n"},
        {{"--json", "wifi", "power", "Ethernet", "on"},
         1,
         "{\"success\":false,\"message\":\"networksetup exited 4: Ethernet is not a Wi-Fi "
         "interface.\\n** Error: Error obtaining wireless information.\"}\n"},
        {{"wifi", "add", "Wi-Fi", "Guest", "OPEN"},
         0,
         "Wi-Fi network Guest: added, first in the list\n"},
        {{"--json", "wifi", "add", "Wi-Fi", "Office", "WPA2", "--password-file", passwordFile},
         0,
         "{\"success\":true,\"message\":null}\n"},
        // Usage errors never reach the helper.
        {{"wifi", "power", "Wi-Fi", "maybe"}, 2, ""},
        {{"wifi", "add", "Wi-Fi", "X", "WPA2", "--password-file", scratch + "/none"}, 2, ""},
        {{"wifi", "add", "Wi-Fi", "Office", "wpa2"}, 2, ""},
        // A secured type with no password (standard input at its end), a WPA password of 5.
        {{"wifi", "add", "Wi-Fi", "Office", "WPA2"}, 2, ""},
        {{"wifi", "add", "Wi-Fi", "Office", "WPA2", "--password-file", shortPassword}, 2, ""},
        {{"wifi", "add", "Wi-Fi", std::string(33, 's'), "OPEN"}, 2, ""},
        {{"wifi"}, 2, ""},
    };
    expectCtlCases(mac, ctl, cases);
    EXPECT_EQ(mac.state("sc")["wifi"]["en0"]["power"], false);
    // The file's line end is not part of the password.
    EXPECT_EQ(firstPasswordDigest(mac),
              "df864e738b5ac879e8cb55d185c3497db3ca996984562fe6d254a4874b8dccc0");

    // Without a terminal the password is the first line of standard input.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string input = "piped s3cret\nmore\n";
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    auto started =
        startCtl(mac, ctl, {"wifi", "add", "Wi-Fi", "Attic", "WPA3 Personal"}, fds[0], "piped");
    ::close(fds[0]);
    auto piped = started.wait();
    EXPECT_EQ(piped.code, 0) << piped.err;
    EXPECT_EQ(piped.out, "Wi-Fi network Attic: added, first in the list\n");
    EXPECT_EQ(firstPasswordDigest(mac),
              "d243af671c6b8d5e25d0c6c1ddc2b3ab5c2c7bcdc68b78b1899441ae94886708");
    for (const std::string& text :
         {daemon.log(), readFile(mac.hostPath("/private/var/sim/calls.jsonl"))}) {
        EXPECT_EQ(text.find("p4ss word!"), std::string::npos);
        EXPECT_EQ(text.find("piped s3cret"), std::string::npos);
    }

    // The file as stored: to -o FILE (the user's own), to a pipe, and as JSON.
    const std::string stored = readFile(mac.hostPath(knownNetworks));
    ASSERT_EQ(stored.rfind("bplist00", 0), 0u);
    const std::string saved = scratch + "/known.plist";
    auto toFile = runCtl(mac, ctl, {"wifi", "known-networks", "-o", saved});
    EXPECT_EQ(toFile.code, 0) << toFile.err;
    EXPECT_EQ(toFile.out, "wrote " + std::to_string(stored.size()) + " bytes to " + saved + "\n");
    EXPECT_EQ(readFile(saved), stored);
    struct stat status {};
    ASSERT_EQ(::stat(saved.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(runCtl(mac, ctl, {"wifi", "known-networks"}).out, stored);
    EXPECT_EQ(runCtl(mac, ctl, {"--json", "wifi", "known-networks"})
                  .out.rfind("{\"plist\":{\"base64\":\"YnBsaXN0", 0),
              0u);

    std::filesystem::remove(mac.hostPath(knownNetworks));
    std::filesystem::remove(saved);
    auto missing = runCtl(mac, ctl, {"wifi", "known-networks", "-o", saved});
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.err, "ulvexctl: File not found at " + knownNetworks + "\n");
    EXPECT_FALSE(std::filesystem::exists(saved));
}

// A WPA personal password is 8 to 63 characters: one short of either edge never reaches the
// helper, the edges themselves do, whichever personal type names them.
TEST(WiFiCtl, WPAPersonalPasswordsAtTheEdgesOfTheirLength) {
    testing::SimulatedMac mac;
    ASSERT_TRUE(mac.ready());
    std::string ctl = installCtl(mac, "ulvexctl");
    ASSERT_EQ(mac.sim("sign", {ctl}).code, 0);
    const std::string scratch = std::filesystem::path(mac.root()).parent_path().string();
    auto passwordOf = [&](std::size_t length) {
        const std::string path = scratch + "/password-" + std::to_string(length);
        std::ofstream(path) << std::string(length, 'k') << "\n";
        return path;
    };
    Daemon daemon(mac);
    std::vector<CtlCase> cases;
    for (const std::string type : {"WPA2", "WPA3 Personal"}) {
        for (std::size_t length : {7u, 64u}) {
            cases.push_back(
                {{"wifi", "add", "Wi-Fi", "Office", type, "--password-file", passwordOf(length)},
                 2,
                 "",
                 "ulvexctl: a " + type +
                     " password is 8 to 63 printable ASCII characters or 64 hex digits; this one "
                     "is " +
                     std::to_string(length) + " characters long\n"});
        }
        for (std::size_t length : {8u, 63u})
            cases.push_back(
                {{"wifi", "add", "Wi-Fi", "Office", type, "--password-file", passwordOf(length)},
                 0,
                 "Wi-Fi network Office: added, first in the list\n",
                 ""});
    }
    expectCtlCases(mac, ctl, cases);
    const auto calls = mac.calls();
    const auto added = std::count_if(calls.begin(), calls.end(), [](const auto& call) {
        return call["tool"] == "/usr/sbin/networksetup" &&
               call["args"][0] == "-addpreferredwirelessnetworkatindex";
    });
    EXPECT_EQ(added, 4) << "only the edges reached the tool";
}

TEST(WiFiCtl, OnATerminalThePasswordIsAskedForWithoutEcho) {
    int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0)
        GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
    int typing = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(typing, 0) << std::strerror(errno);
    testing::SimulatedMac mac;
    ASSERT_TRUE(mac.ready());
    std::string ctl = installCtl(mac, "ulvexctl");
    ASSERT_EQ(mac.sim("sign", {ctl}).code, 0);
    Daemon daemon(mac);

    auto started = startCtl(mac, ctl, {"wifi", "add", "Wi-Fi", "Attic", "WPA2"}, typing, "tty");
    // Type once the prompt is out and echo is off.
    ASSERT_TRUE(eventually([&] {
        termios settings{};
        return readFile(started.errPath) == "Password for Attic: " &&
               ::tcgetattr(typing, &settings) == 0 && !(settings.c_lflag & ECHO);
    }));
    const std::string typed = "tty s3cret\n";
    ASSERT_EQ(::write(terminal, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    auto result = started.wait();
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(result.out, "Wi-Fi network Attic: added, first in the list\n");
    EXPECT_EQ(firstPasswordDigest(mac),
              "ca9fc56256cb5d99814ddcefdb5119ddd0b8b111951449004269f3f7486be0ce");

    // The terminal showed no more than the line end, and echo is on again.
    ::fcntl(terminal, F_SETFL, O_NONBLOCK);
    char echoed[256];
    ssize_t n = ::read(terminal, echoed, sizeof echoed);
    EXPECT_EQ(std::string(echoed, static_cast<std::size_t>(std::max<ssize_t>(n, 0))).find("s3cret"),
              std::string::npos);
    termios settings{};
    ASSERT_EQ(::tcgetattr(typing, &settings), 0);
    EXPECT_TRUE(settings.c_lflag & ECHO);
    ::close(typing);
    ::close(terminal);
}

}  // namespace
}  // namespace ulvex::e2e
