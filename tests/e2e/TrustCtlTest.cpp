// ulvexctl trust-ca and vpn-identity against the whole daemon; the passphrase never on the
// command line.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
    const Case cases[] = {
        {{"trust-ca", "install", certificate}, 0, "OK\n"},
        {{"trust-ca", "remove", certificate}, 0, "OK\n"},
        {{"trust-ca", "remove", certificate},
         0,
         "security exited 1: SecTrustSettingsRemoveTrustSettings: The specified item could not "
         "be found in the keychain.\n"},
        {{"trust-ca", "install", notOne}, 0, "Not a valid CA certificate (DER)\n"},
        {{"--json", "trust-ca", "install", notOne},
         0,
         "[false,\"Not a valid CA certificate (DER)\"]\n"},
        {{"trust-ca", "install", f.scratch + "/missing.der"}, 2, ""},
        {{"trust-ca", "trust", certificate}, 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        auto result = runCtl(f.mac, f.ctl, c.arguments);
        EXPECT_EQ(result.code, c.code) << result.err;
        EXPECT_EQ(result.out, c.out);
    }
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
    EXPECT_EQ(installed.out, "installed\n");
    auto again = f.runWithInput({"vpn-identity", "install", identity}, secret + "\n");
    EXPECT_EQ(again.out, "alreadyInPlace\n");
    auto wrong = f.runWithInput({"vpn-identity", "release", identity}, "not it\n");
    EXPECT_EQ(wrong.out, "the passphrase does not open the identity\n");
    auto released = f.runWithInput({"--json", "vpn-identity", "release", identity}, secret);
    EXPECT_EQ(released.out, "[0,null]\n");
    EXPECT_TRUE(daemon.waitForLog("releaseVPNIdentity: removed"));
    EXPECT_EQ(daemon.log().find(secret), std::string::npos);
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
    EXPECT_EQ(readFile(f.scratch + "/out"), "installed\n");
    EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
}

}  // namespace
}  // namespace ulvex::e2e
