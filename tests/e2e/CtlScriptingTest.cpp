// ulvexctl as scripts drive it: exit statuses, one style of refusal, JSON for every outcome,
// write errors, and secrets and files from standard input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "E2ESupport.h"
#include "PseudoTerminal.h"
#include "support/TestPaths.h"

namespace ulvex::e2e {
namespace {

using nlohmann::json;

std::string scratchOf(const testing::SimulatedMac& mac) {
    return std::filesystem::path(mac.root()).parent_path().string();
}

// ulvexctl with its standard output on `path` (a full device, a file).
CtlResult runCtlWritingTo(const testing::SimulatedMac& mac, const std::string& ctl,
                          const std::vector<std::string>& arguments, const std::string& path) {
    ProgramSpec spec;
    spec.path = ctl;
    spec.arguments = {"--system-root", mac.root()};
    spec.arguments.insert(spec.arguments.end(), arguments.begin(), arguments.end());
    spec.stdoutPath = path;
    spec.stderrPath = scratchOf(mac) + "/writing.err";
    CtlResult result;
    result.code = waitProgram(startProgram(spec), std::chrono::seconds(30)).value_or(-1);
    result.err = readFile(spec.stderrPath);
    return result;
}

// A Mac with the signed, installed client; each test starts the daemon it needs.
class CtlScripting : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(mac.ready());
        if (auto why = whyNoClientGroup(mac)) GTEST_SKIP() << *why;
        ctl = installCtl(mac, "ulvexctl");
        ASSERT_EQ(mac.sim("sign", {ctl}).code, 0);
    }
    testing::SimulatedMac mac;
    std::string ctl;
};

TEST_F(CtlScripting, OneStyleOfRefusalHelpOnStandardOutputAndWriteErrors) {
    Daemon daemon(mac);
    const std::vector<CtlCase> cases = {
        // The parser's refusals in this tool's words: the flag, and where its help is.
        {{"interface", "mtu", "en0", "abc"},
         2,
         "",
         "ulvexctl: mtu: not a number: abc (see ulvexctl interface mtu --help)\n"},
        {{"lan-isolation", "on", "--interface", "en0", "--subnet", "192.168.1.0/24"},
         2,
         "",
         "ulvexctl: --gateway is required (see ulvexctl lan-isolation on --help)\n"},
        // A group without its subcommand lists them, with the near miss.
        {{"lan-isolation", "stat"}, 2, ""},
        {{"lan-isolation", "status"}, 0, "LAN isolation: off\n"},
        {{"--json", "lan-isolation", "status"},
         0,
         "{\"isolated\":false,\"suspended\":false,\"interface\":null,\"subnetV4\":null,"
         "\"gatewayV4\":null,\"hardKillOwner\":null,\"error\":null,\"hardKillOwnerName\":null}\n"},
        {{"lan-isolation", "off"},
         0,
         "LAN isolation off: nothing to lift — no isolation of ULVEX's was on\n"},
        // An option the mode would drop is refused, never ignored.
        {{"service", "ipv4", "Wi-Fi", "dhcp", "--ip", "1.2.3.4"},
         2,
         "",
         "ulvexctl: service ipv4 dhcp takes no --ip (see ulvexctl service ipv4 --help)\n"},
        {{"service", "ipv6", "Wi-Fi", "automatic", "--router", "fe80::1"}, 2, ""},
        {{"help", "nosuch"}, 2, ""},
        {{"status"},
         0,
         "ULVEX Helper 2.10.0\n"
         "Hard Kill: off — no blackout rules loaded, no reboot marker\n"
         "LAN isolation: off\n"
         "pf: off — nothing of ULVEX's, 0 connection(s) tracked, no pf reference of ULVEX's\n"},
    };
    expectCtlCases(mac, ctl, cases);
    auto stray = runCtl(mac, ctl, {"lan-isolation", "stat"});
    EXPECT_NE(stray.err.find("did you mean ulvexctl lan-isolation status?"), std::string::npos)
        << stray.err;

    // Help asked for is output, as git gives it.
    for (const auto& topic : std::vector<std::vector<std::string>>{
             {"help"}, {"help", "hardkill", "on"}, {"--json", "help", "lan-isolation"}}) {
        auto help = runCtl(mac, ctl, topic);
        EXPECT_EQ(help.code, 0) << ::testing::PrintToString(topic);
        EXPECT_NE(help.out.find("Usage:"), std::string::npos) << help.out;
        EXPECT_EQ(help.err, "");
    }

    // The services as objects, beside networksetup's lines.
    auto order = nlohmann::ordered_json::parse(
        runCtl(mac, ctl, {"--json", "service", "list-order"}).out, nullptr, false);
    ASSERT_TRUE(order.is_object());
    EXPECT_EQ(
        order["services"][0].dump(),
        "{\"name\":\"Wi-Fi\",\"hardwarePort\":\"Wi-Fi\",\"device\":\"en0\",\"enabled\":true}");
    EXPECT_EQ(order["order"][1], "(1) Wi-Fi");

    // Output that could not be written is a failure, even of a query answered.
    auto full = runCtlWritingTo(mac, ctl, {"ping"}, "/dev/full");
    EXPECT_EQ(full.code, 1);
    EXPECT_EQ(full.err, "ulvexctl: write error: No space left on device\n");
    auto json = runCtlWritingTo(mac, ctl, {"--json", "status"}, "/dev/full");
    EXPECT_EQ(json.code, 1);
}

// The known-networks file: never onto a terminal (and said, exit 1), to standard output with
// -o -, into a file of the caller's group (not the client's), and as a list of networks.
TEST_F(CtlScripting, KnownNetworksWhereTheyWereAskedFor) {
    Daemon daemon(mac);
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.ready());
    auto onTerminal = runCtlWritingTo(mac, ctl, {"wifi", "known-networks"}, terminal.path());
    EXPECT_EQ(onTerminal.code, 1);
    EXPECT_NE(onTerminal.err.find("were not written to the terminal: save them with -o FILE"),
              std::string::npos)
        << onTerminal.err;
    EXPECT_EQ(terminal.shown(), "");

    const std::string out = scratchOf(mac) + "/dash.out";
    EXPECT_EQ(runCtlWritingTo(mac, ctl, {"wifi", "known-networks", "-o", "-"}, out).code, 0);
    EXPECT_TRUE(readFile(out).starts_with("bplist00"));
    EXPECT_FALSE(std::filesystem::exists(scratchOf(mac) + "/-"));

    const std::string file = scratchOf(mac) + "/known.plist";
    EXPECT_EQ(runCtl(mac, ctl, {"wifi", "known-networks", "-o", file}).code, 0);
    struct stat written {};
    ASSERT_EQ(::stat(file.c_str(), &written), 0);
    EXPECT_EQ(written.st_gid, ::getgid()) << "not the client group's";
    EXPECT_EQ(written.st_mode & 0777, 0600u);

    EXPECT_EQ(runCtl(mac, ctl, {"wifi", "known-networks", "--list"}).out,
              "Harbour View 5G  (WPA2 Personal)\nCafé Lumière  (OPEN)\n");
    EXPECT_EQ(runCtl(mac, ctl, {"--json", "wifi", "known-networks", "--list"}).out,
              "{\"networks\":[{\"ssid\":\"Harbour View 5G\",\"security\":\"WPA2 Personal\"},"
              "{\"ssid\":\"Café Lumière\",\"security\":\"OPEN\"}],\"error\":null}\n");
}

// No reply: an error object for --json too, and once a request that changes something was
// sent, the word that it may still be carried out and what shows the outcome.
TEST_F(CtlScripting, NoReplyIsAnErrorObjectAndATimeoutNamesTheWayToTheOutcome) {
    auto unreachable = runCtl(mac, ctl, {"--json", "ping"});
    EXPECT_EQ(unreachable.code, 3);
    auto object = json::parse(unreachable.out, nullptr, false);
    ASSERT_TRUE(object.is_object()) << unreachable.out;
    EXPECT_EQ(object["replied"], false);
    EXPECT_EQ(object["requestSent"], false);
    EXPECT_EQ(object["mayStillBeCarriedOut"], false);
    EXPECT_NE(object["error"].get<std::string>().find("cannot connect"), std::string::npos);

    Daemon daemon(mac);
    // The engage's probes take longer than the time allowed.
    ASSERT_EQ(
        mac.sim("fault", {"/sbin/ping", "--exit", "2", "--delay-ms", "1500", "--times", "1"}).code,
        0);
    auto late = runCtl(mac, ctl, {"--json", "--timeout", "0.5", "hardkill", "on"});
    EXPECT_EQ(late.code, 3);
    EXPECT_EQ(late.out,
              "{\"error\":\"no reply within the time allowed\",\"replied\":false,"
              "\"requestSent\":true,\"mayStillBeCarriedOut\":true,\"outcomeCommand\":"
              "\"ulvexctl hardkill status\"}\n");
    EXPECT_EQ(late.err,
              "ulvexctl: no reply within the time allowed; the request was sent: the helper may "
              "still carry it out — ulvexctl hardkill status shows the outcome\n");
    // It was carried out: what the message sends the person to shows it.
    EXPECT_TRUE(eventually([&] {
        return runCtl(mac, ctl, {"hardkill", "is-standing"}).code == 0;
    }));
    EXPECT_EQ(runCtl(mac, ctl, {"hardkill", "off"}).code, 0);
}

// Standard input for every file option; descriptors and pipes it cannot read said plainly.
TEST(CtlSecrets, FilesAndSecretsFromStandardInput) {
    testing::SimulatedMac mac;
    ASSERT_TRUE(mac.ready());
    const std::string ctl = testing::buildPath("ulvexctl") + " --system-root " + mac.root();
    const std::string identity = scratchOf(mac) + "/id.p12";
    std::ofstream(identity) << "not an identity";
    struct Case {
        std::string line;  // run by bash
        int code;
        std::string err;  // a part of standard error
    };
    const Case cases[] = {
        {"printf -- '-----BEGIN CERTIFICATE-----\\n' | " + ctl + " trust-ca install -", 2,
         "- is a PEM"},
        {ctl + " vpn-identity install " + identity + " --passphrase-file <(echo secret)", 2,
         "is not read: this client closes every descriptor it inherits"},
        {ctl + " vpn-identity install - < " + identity, 2,
         "the identity comes from standard input, so the passphrase cannot"},
        // Read, checked, and only then sent (no helper here: no reply).
        {"echo secret | " + ctl + " vpn-identity install " + identity + " --passphrase-file -", 3,
         "cannot connect"},
        {"echo secret | " + ctl + " call installVPNIdentityWithPkcs12:passphrase:reply: @- -", 2,
         ""},
        // A WPA passphrase: 8 to 63 printable ASCII characters, or 64 hex digits.
        {"printf 'tab\\there1\\n' | " + ctl + " wifi add Wi-Fi Home WPA2 --password-file -", 2,
         "printable ASCII"},
        {"printf 'caf\\xc3\\xa9-caf\\xc3\\xa9\\n' | " + ctl +
             " wifi add Wi-Fi Home WPA2 --password-file -",
         2, "printable ASCII"},
        {"printf 'short\\n' | " + ctl + " wifi add Wi-Fi Home WPA2 --password-file -", 2,
         "this one is 5 characters long"},
        {"printf '%064d\\n' 0 | " + ctl + " wifi add Wi-Fi Home WPA2 --password-file -", 3,
         "cannot connect"},
        {"printf 'eight ok\\n' | " + ctl + " wifi add Wi-Fi Home WPA2 --password-file -", 3,
         "cannot connect"},
        // A closed standard output is a write error too (a build's copy: the set-group-ID one
        // finds /dev/null there, put in by the C library).
        {ctl + " completion bash >&-", 1, "ulvexctl: write error: Bad file descriptor\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto result = runAs(mac, "/bin/bash", {"-c", c.line}, std::nullopt);
        EXPECT_EQ(result.code, c.code) << result.err;
        EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    }
}

// Ctrl-Z at the prompt and then fg: echo off again and the prompt asked anew, so what is typed
// next never shows.
TEST(CtlSecrets, APromptStoppedAndContinuedKeepsTheSecretHidden) {
    if (::access("/usr/bin/setsid", X_OK) != 0) GTEST_SKIP() << "no setsid to give bash a terminal";
    testing::SimulatedMac mac;
    ASSERT_TRUE(mac.ready());
    const std::string identity = scratchOf(mac) + "/id.p12";
    std::ofstream(identity) << "not an identity";
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.ready());
    int slave = ::open(terminal.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    ProgramSpec spec;
    // An interactive shell with the terminal as its own: job control, as a person has it.
    spec.path = "/usr/bin/setsid";
    spec.arguments = {"--ctty", "/bin/bash", "--norc", "--noprofile", "-i"};
    spec.extraEnvironment = {"PS1=$ ", "TERM=dumb"};
    spec.stdinFd = slave;
    spec.stdoutPath = terminal.path();
    spec.stderrPath = terminal.path();
    pid_t shell = startProgram(spec);
    ::close(slave);
    ASSERT_GT(shell, 0);
    auto waitFor = [&](const std::string& needle, std::string& seen) {
        return eventually(
            [&] {
                seen += terminal.shown();
                return seen.find(needle) != std::string::npos;
            },
            std::chrono::seconds(10));
    };
    std::string seen;
    ASSERT_TRUE(waitFor("$ ", seen)) << seen;
    terminal.type(testing::buildPath("ulvexctl") + " --system-root " + mac.root() +
                  " vpn-identity install " + identity + "\n");
    ASSERT_TRUE(waitFor("Passphrase: ", seen)) << seen;
    terminal.type("typed-before\x1a");
    ASSERT_TRUE(waitFor("Stopped", seen)) << seen;
    seen.clear();
    terminal.type("fg\n");
    ASSERT_TRUE(waitFor("Passphrase: ", seen)) << seen;
    terminal.type("typed-after-fg\n");
    ASSERT_TRUE(waitFor("cannot connect", seen)) << seen;
    EXPECT_EQ(seen.find("typed-after-fg"), std::string::npos) << "echoed:\n" << seen;
    terminal.type("exit\n");
    EXPECT_TRUE(waitProgram(shell, std::chrono::seconds(10)).has_value());
}

// Every example the help gives runs as shown on the default Mac: none is refused as a usage
// error, and each succeeds but where it needs what the default Mac lacks.
TEST_F(CtlScripting, EveryExampleOfTheHelpRuns) {
    Daemon daemon(mac);
    // What the examples name: files in the directory they run in (not what the helper accepts).
    const std::string scratch = scratchOf(mac);
    for (const char* name : {"ca.der", "vpn.p12", ".wifi-password"})
        std::ofstream(scratch + "/" + name) << "not a real one, but long enough\n";
    std::vector<std::string> examples;
    std::istringstream manual(runAs(mac, ctl, {"__manual"}, std::nullopt).out);
    for (std::string line; std::getline(manual, line);) {
        for (const char* start : {"  ulvexctl ", "Example: ulvexctl "})
            if (line.starts_with(start)) examples.push_back(line.substr(line.find("ulvexctl")));
    }
    ASSERT_GT(examples.size(), 30u);
    // Helper replies that only this Mac's lack explains: no powerline adapter, no real CA or
    // identity in the files above. Never a usage error.
    const std::vector<std::string> mayBeRefused{"powerline", "trust-ca", "vpn-identity"};
    for (const auto& example : examples) {
        // Beyond one program's line (a pipe, a redirection, a shell's if) or the end of the Mac.
        if (example.find_first_of("|<$") != std::string::npos ||
            example.find("uninstall") != std::string::npos)
            continue;
        SCOPED_TRACE(example);
        auto run = runAs(mac, "/bin/bash",
                         {"-c",
                          "export HOME=\"$1\"; cd \"$1\" && exec \"$2\" " + example.substr(9) +
                              " <<<'a passphrase of some length'",
                          "example", scratch, ctl},
                         std::nullopt);
        const bool excused =
            std::any_of(mayBeRefused.begin(), mayBeRefused.end(),
                        [&](const auto& word) { return example.find(word) != std::string::npos; });
        if (excused)
            EXPECT_NE(run.code, 2) << run.err;
        else
            EXPECT_EQ(run.code, 0) << run.err;
    }
}

}  // namespace
}  // namespace ulvex::e2e
