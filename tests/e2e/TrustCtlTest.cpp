// ulvexctl trust-ca and vpn-identity against the whole daemon; the passphrase never on the
// command line.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "E2ESupport.h"
#include "support/SecurityFixtures.h"

namespace ulvex::e2e {
namespace {

using testing::KeyKind;

void writeBytes(const std::string& path, const testing::Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

struct Fixture {
    testing::SimulatedMac mac;
    std::string ctl;
    std::string scratch;

    Fixture() {
        EXPECT_TRUE(mac.ready());
        ctl = installCtl(mac, "ulvexctl");
        EXPECT_EQ(mac.sim("sign", {ctl}).code, 0);
        scratch = std::filesystem::path(mac.root()).parent_path().string();
    }

    // ulvexctl started with this descriptor as its standard input; its output goes to
    // scratch/out and scratch/err.
    pid_t start(const std::vector<std::string>& arguments, int stdinFd) const {
        ProgramSpec spec;
        spec.path = ctl;
        spec.arguments = {"--system-root", mac.root()};
        spec.arguments.insert(spec.arguments.end(), arguments.begin(), arguments.end());
        spec.stdoutPath = scratch + "/out";
        spec.stderrPath = scratch + "/err";
        spec.stdinFd = stdinFd;
        spec.processGroup = mac.processGroup();
        return startProgram(spec);
    }

    CtlResult runWithInput(const std::vector<std::string>& arguments, const std::string& input) {
        std::string inputPath = scratch + "/input";
        std::ofstream(inputPath) << input;
        int in = ::open(inputPath.c_str(), O_RDONLY | O_CLOEXEC);
        pid_t pid = start(arguments, in);
        ::close(in);
        CtlResult result;
        result.code = waitProgram(pid, std::chrono::seconds(30)).value_or(-1);
        result.out = readFile(scratch + "/out");
        result.err = readFile(scratch + "/err");
        return result;
    }
};

TEST(TrustCtl, TrustCAInstallAndRemove) {
    Fixture f;
    Daemon daemon(f.mac);
    std::string certificate = f.scratch + "/ca.der";
    writeBytes(certificate, testing::testIdentity(KeyKind::p256).certificateDER);
    std::string notOne = f.scratch + "/ca.pem";
    std::ofstream(notOne) << testing::testIdentity(KeyKind::p256).certificatePEM;
    struct Case {
        std::vector<std::string> arguments;
        int code;
        std::string out;
    };
    std::string garbage = f.scratch + "/garbage.der";
    std::ofstream(garbage) << "not DER";
    // A stock Mac: the change needs an administrator in person, and the client says what to do.
    auto refused = runCtl(f.mac, f.ctl, {"trust-ca", "install", certificate});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("ulvexctl: security exited 1: SecTrustSettingsSetTrustSettings: The "
                               "authorization was denied since no user interaction was possible."),
              std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("an administrator has to confirm each change in person"),
              std::string::npos);
    EXPECT_NE(
        refused.err.find("sudo security add-trusted-cert -d -r trustRoot -p IPSec " + certificate),
        std::string::npos);
    ASSERT_EQ(f.mac.sim("sip", {"off"}).code, 0);
    const Case cases[] = {
        {{"trust-ca", "install", certificate}, 0, "CA certificate: trusted for IPsec\n"},
        {{"trust-ca", "remove", certificate}, 0, "CA certificate: trust withdrawn\n"},
        {{"trust-ca", "remove", certificate}, 1, ""},
        {{"trust-ca", "install", garbage}, 1, ""},
        {{"--json", "trust-ca", "install", garbage},
         1,
         "{\"success\":false,\"message\":\"Not a valid CA certificate (DER)\"}\n"},
        // PEM: the client says how to convert it, and sends nothing.
        {{"trust-ca", "install", notOne}, 2, ""},
        {{"trust-ca", "install", f.scratch + "/missing.der"}, 2, ""},
        {{"trust-ca", "trust", certificate}, 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        auto result = runCtl(f.mac, f.ctl, c.arguments);
        EXPECT_EQ(result.code, c.code) << result.err;
        EXPECT_EQ(result.out, c.out);
    }
    // Trust it never carried, said as the identity's release says it; a key named as a key.
    EXPECT_EQ(runCtl(f.mac, f.ctl, {"trust-ca", "remove", certificate}).err,
              "ulvexctl: CA certificate not trusted — nothing to withdraw\n");
    const std::string key = f.scratch + "/key.pem";
    std::ofstream(key) << "-----BEGIN PRIVATE KEY-----\nMIGH\n-----END PRIVATE KEY-----\n";
    auto refusedKey = runCtl(f.mac, f.ctl, {"trust-ca", "install", key});
    EXPECT_EQ(refusedKey.code, 2);
    EXPECT_EQ(refusedKey.err, "ulvexctl: " + key +
                                  " is a PEM private key, not a certificate: trust-ca takes the "
                                  "CA's certificate, DER\n");
}

TEST(TrustCtl, VPNIdentityPassphraseFromAFileOrStandardInput) {
    Fixture f;
    Daemon daemon(f.mac);
    const std::string secret = "pass phrase 42";
    std::string identity = f.scratch + "/identity.p12";
    writeBytes(identity, testing::makePKCS12({&testing::testIdentity(KeyKind::p256)}, secret));
    std::string passphraseFile = f.scratch + "/passphrase";
    std::ofstream(passphraseFile) << secret << "\n";

    auto installed = runCtl(
        f.mac, f.ctl, {"vpn-identity", "install", identity, "--passphrase-file", passphraseFile});
    EXPECT_EQ(installed.code, 0) << installed.err;
    EXPECT_EQ(installed.out, "VPN identity installed in the System keychain\n");
    auto again = f.runWithInput({"vpn-identity", "install", identity}, secret + "\n");
    EXPECT_EQ(again.out, "VPN identity already in place — nothing changed\n");
    auto wrong = f.runWithInput({"vpn-identity", "release", identity}, "not it\n");
    EXPECT_EQ(wrong.code, 1);
    EXPECT_EQ(wrong.err, "ulvexctl: the passphrase does not open the identity\n");
    auto none = f.runWithInput({"vpn-identity", "release", identity}, "");
    EXPECT_EQ(none.code, 2) << "standard input at its end is no passphrase";
    auto released = f.runWithInput({"--json", "vpn-identity", "release", identity}, secret);
    EXPECT_EQ(released.out, "{\"outcome\":\"removed\",\"error\":null}\n");
    EXPECT_TRUE(daemon.waitForLog("releaseVPNIdentity: removed"));
    EXPECT_EQ(daemon.log().find(secret), std::string::npos);

    // A file that is no identity: what the status means, not only the status.
    std::string garbage = f.scratch + "/garbage.p12";
    std::ofstream(garbage) << "not an identity";
    auto undecodable = f.runWithInput({"vpn-identity", "install", garbage}, secret + "\n");
    EXPECT_EQ(undecodable.code, 1);
    EXPECT_NE(undecodable.err.find("ulvexctl: the identity could not be decoded: " + garbage +
                                   " is not a PKCS#12 identity, or it is damaged (status "
                                   "-26275)\n"),
              std::string::npos)
        << undecodable.err;
}

// A Ctrl-C (or SIGTERM, SIGHUP) at the prompt leaves the terminal echoing again.
TEST(TrustCtl, ASignalAtThePromptRestoresTheTerminal) {
    Fixture f;
    Daemon daemon(f.mac);
    std::string identity = f.scratch + "/identity.p12";
    writeBytes(identity, testing::makePKCS12({&testing::testIdentity(KeyKind::p256)}, "x"));
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        int master = -1, slave = -1;
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave, F_SETFD, FD_CLOEXEC);
        std::filesystem::remove(f.scratch + "/err");
        pid_t pid = f.start({"vpn-identity", "install", identity}, slave);
        ASSERT_TRUE(eventually([&] { return readFile(f.scratch + "/err") == "Passphrase: "; }));
        termios during{};
        ASSERT_TRUE(eventually(
            [&] { return ::tcgetattr(slave, &during) == 0 && (during.c_lflag & ECHO) == 0; }));
        ASSERT_EQ(::kill(pid, signal), 0);
        EXPECT_EQ(waitProgram(pid, std::chrono::seconds(10)), 128 + signal);
        termios after{};
        ASSERT_EQ(::tcgetattr(slave, &after), 0);
        EXPECT_NE(after.c_lflag & ECHO, 0u) << "echo left off";
        ::close(slave);
        ::close(master);
    }
}

// Sixteen identities whose key bag asks for 2^31-1 iterations (minutes of a core each), sent
// at once, and another account's install beside them: all answered in moments.
TEST(TrustCtl, VPNIdentityWorkPastTheBoundIsRefusedAndOthersAnswered) {
    Fixture f;
    openToOtherUsers(f.mac);
    Daemon daemon(f.mac);
    const std::string secret = "pass phrase 42";
    std::string passphraseFile = f.scratch + "/passphrase";
    std::ofstream(passphraseFile) << secret << "\n";
    std::string overBound = f.scratch + "/over-bound.p12";
    writeBytes(overBound, testing::withIterations(
                              testing::makePKCS12({&testing::testIdentity(KeyKind::p384)}, secret),
                              testing::IterationSite::keyBag, 2147483647));
    const std::string other = userDirectory(f.mac, 501);
    writeBytes(other + "/identity.p12",
               testing::makePKCS12({&testing::testIdentity(KeyKind::p256)}, secret));
    std::ofstream(other + "/passphrase") << secret << "\n";
    ASSERT_EQ(::chown((other + "/passphrase").c_str(), 501, 20), 0);

    std::vector<pid_t> attackers;
    for (int i = 0; i < 16; ++i) {
        ProgramSpec spec;
        spec.path = f.ctl;
        spec.arguments = {"--system-root", f.mac.root(),        "vpn-identity", "install",
                          overBound,       "--passphrase-file", passphraseFile};
        spec.stdoutPath = f.scratch + "/printed." + std::to_string(i);
        spec.stderrPath = f.scratch + "/refused." + std::to_string(i);
        attackers.push_back(startProgram(spec));
    }
    auto started = std::chrono::steady_clock::now();
    auto installed = runCtl(f.mac, f.ctl,
                            {"vpn-identity", "install", other + "/identity.p12",
                             "--passphrase-file", other + "/passphrase"},
                            {}, 501);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(installed.out, "VPN identity installed in the System keychain\n") << installed.err;
    EXPECT_LT(took, std::chrono::seconds(10));
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(waitProgram(attackers[i], std::chrono::seconds(20)), 1);
        EXPECT_EQ(readFile(f.scratch + "/refused." + std::to_string(i)),
                  "ulvexctl: the identity could not be decoded: an iteration count of 2147483647 "
                  "is above the bound of 1000000 (status -26275)\n");
    }
}

TEST(TrustCtl, VPNIdentityAsksOnTheTerminalWithoutEcho) {
    Fixture f;
    Daemon daemon(f.mac);
    const std::string secret = "typed in secret";
    std::string identity = f.scratch + "/identity.p12";
    writeBytes(identity, testing::makePKCS12({&testing::testIdentity(KeyKind::p256)}, secret));

    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    pid_t pid = f.start({"vpn-identity", "install", identity}, slave);
    ::close(slave);
    ASSERT_TRUE(eventually([&] { return readFile(f.scratch + "/err") == "Passphrase: "; }));
    std::string line = secret + "\n";
    ASSERT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));

    // What the terminal shows: the line end, never the passphrase.
    std::string shown;
    auto status = waitProgram(pid, std::chrono::seconds(30));
    char buffer[256];
    pollfd ready{master, POLLIN, 0};
    while (::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0) {
        ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        shown.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(master);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readFile(f.scratch + "/out"), "VPN identity installed in the System keychain\n");
    EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
}

}  // namespace
}  // namespace ulvex::e2e
