#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/codesign_peer.h"
#include "service/UlvexHelperConstants.h"
#include "support/PrivateTree.h"
#include "support/SetGroupID.h"
#include "support/SigningMac.h"

extern char** environ;

namespace ulvex::platform::codesign {
namespace {

namespace constants = UlvexHelperConstants;
using testing::SigningMac;
using Kind = PeerRefusal::Kind;

// A live codesign-client: held by a pidfd, kept alive by its open standard input, running once
// it has said "ready".
class Child {
  public:
    // `asUser`: started as uid 501 (through setpriv, which execs it in the same process).
    explicit Child(const std::string& path, bool asUser = false) {
        int pipeFds[2];
        int outputFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
        if (pipe2(outputFds, O_CLOEXEC) != 0) {
            close(pipeFds[0]);
            close(pipeFds[1]);
            return;
        }
        std::vector<std::string> command{path};
        if (asUser)
            command = {"/usr/bin/setpriv",
                       "--reuid=501",
                       "--regid=20",
                       "--groups=" + std::to_string(testing::secondAccountGroup()),
                       "--",
                       path};
        std::vector<char*> argv;
        for (auto& argument : command)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
        posix_spawn_file_actions_adddup2(&actions, outputFds[1], 1);
        int spawned =
            posix_spawn(&pid_, command[0].c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(pipeFds[0]);
        close(outputFds[1]);
        input_ = pipeFds[1];
        output_ = outputFds[0];
        if (spawned != 0) {
            pid_ = -1;
            return;
        }
        pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        if (!awaitReady()) pid_ = -1;
    }

    // The next "ready" line: the image it names has finished starting.
    bool awaitReady() {
        std::string line;
        char c;
        while (read(output_, &c, 1) == 1) {
            if (c == '\n') return line == "ready";
            line.push_back(c);
        }
        return false;
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0) kill(pid_, SIGKILL);
        finish();
        if (pidfd_ >= 0) close(pidfd_);
        if (output_ >= 0) close(output_);
    }

    pid_t pid() const { return pid_; }
    int pidfd() const { return pidfd_; }
    bool started() const { return pid_ > 0 && pidfd_ >= 0; }

    void send(const std::string& line) {
        std::string text = line + "\n";
        ASSERT_EQ(write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Closes its input and reaps it; the pidfd stays open.
    void finish() {
        if (input_ >= 0) close(input_);
        input_ = -1;
        if (pid_ > 0) {
            int status = 0;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = 0;
        }
    }

  private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int input_ = -1;
    int output_ = -1;
};

ImageIdentity identityOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0);
    return {status.st_dev, status.st_ino};
}

// The effective group of a live process, as SO_PEERCRED would report it had it connected now.
gid_t effectiveGroupOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Gid:", 0) == 0) {
            std::istringstream fields(line.substr(4));
            gid_t real = 0, effective = 0;
            fields >> real >> effective;
            return effective;
        }
    }
    ADD_FAILURE() << "no Gid line for process " << pid;
    return 0;
}

const PeerRefusal* refusalOf(const PeerVerification& verification) {
    return verification ? nullptr : &verification.error();
}

const gid_t clientGroup = constants::clientGroupID;

// What `ulvex-sim sign` does after signing, for a file left unsigned.
void installAsClient(const std::string& path) {
    ASSERT_EQ(chown(path.c_str(), 0, clientGroup), 0);
    ASSERT_EQ(chmod(path.c_str(), 02755), 0);
}

PeerVerification verifyAs(const Child& child, gid_t group,
                          std::string_view requirement = constants::clientCodeRequirement) {
    return verifyPeer(Peer{child.pid(), child.pidfd(), group},
                      AdmissionDemand{requirement, clientGroup});
}

PeerVerification verify(const Child& child,
                        std::string_view requirement = constants::clientCodeRequirement) {
    return verifyAs(child, effectiveGroupOf(child.pid()), requirement);
}

class CodesignPeer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        mac = new SigningMac;
        if (mac->root().empty()) return;
        if (auto why = testing::setGroupIDUnavailableAt(mac->root())) {
            noClientGroup = *why;
            return;
        }
        // Uid 501 must reach the clients.
        if (!mac->admitSecondAccounts()) return;
        signedClient = mac->install("codesign-client", "ULVEX");
        otherTeamClient = mac->install("codesign-client", "OtherTeam");
        unsignedClient = mac->install("codesign-client", "Unsigned");
        chown(unsignedClient.c_str(), 0, clientGroup);
        chmod(unsignedClient.c_str(), 02755);
        if (mac->sign(signedClient) != 0 || mac->sign(otherTeamClient, {"--ou", "OTHER"}) != 0)
            signedClient.clear();
    }
    static void TearDownTestSuite() {
        delete mac;
        mac = nullptr;
    }
    void SetUp() override {
        ASSERT_FALSE(mac->root().empty()) << mac->error();
        if (!noClientGroup.empty()) GTEST_SKIP() << noClientGroup;
        ASSERT_FALSE(signedClient.empty()) << "signing the client failed";
        forgetVerifiedVersions();
    }

    static SigningMac* mac;
    static std::string noClientGroup, signedClient, otherTeamClient, unsignedClient;
};
SigningMac* CodesignPeer::mac = nullptr;
std::string CodesignPeer::noClientGroup, CodesignPeer::signedClient, CodesignPeer::otherTeamClient,
    CodesignPeer::unsignedClient;

TEST_F(CodesignPeer, SignedChildIsAdmittedWithItsImage) {
    Child child(signedClient);
    ASSERT_TRUE(child.started());
    EXPECT_EQ(effectiveGroupOf(child.pid()), clientGroup);
    auto verification = verify(child);
    ASSERT_EQ(refusalOf(verification), nullptr) << refusalOf(verification)->reason;
    const auto& peer = *verification;
    EXPECT_EQ(peer.signing.identifier, constants::productIdentifier);
    EXPECT_EQ(peer.image, identityOf(signedClient));
    EXPECT_EQ(currentImage(child.pid(), child.pidfd()), peer.image);
}

// Each condition of the hardened runtime's stand-in on its own: the client group at connect,
// a process its user cannot reach into, and an executable installed as the client is.
TEST_F(CodesignPeer, OnlyTheInstalledClientAsTheKernelStartedItIsAdmitted) {
    auto notInstalled = mac->install("codesign-client", "NotInstalled");
    ASSERT_EQ(mac->sign(notInstalled, {"--no-install"}), 0);
    std::filesystem::create_directories(mac->root() + "/Applications/Open");
    auto inOpenDirectory = mac->install("codesign-client", "Open/ULVEX");
    ASSERT_EQ(mac->sign(inOpenDirectory), 0);
    ASSERT_EQ(chmod((mac->root() + "/Applications/Open").c_str(), 0777), 0);
    std::string outside = std::filesystem::path(mac->root()).parent_path().string() +
                          "/ulvex-outside-" + std::to_string(getpid());
    std::filesystem::copy_file(signedClient, outside);
    std::filesystem::copy_file(signedClient + ".codesig", outside + ".codesig");
    installAsClient(outside);

    struct Case {
        const char* name;
        std::string path;
        bool asUser;
        bool dumpable;
        std::optional<gid_t> connectedGroup;  // absent: its own
        std::optional<Kind> refusal;          // absent: admitted
        std::string reason;
    };
    const Case cases[] = {
        {"installed, run by a user", signedClient, true, false, {}, {}, ""},
        {"signed, not installed",
         notInstalled,
         true,
         false,
         {},
         Kind::hardenedRuntime,
         "is not installed as the client (root-owned, writable by root only, set-group-ID to gid " +
             std::to_string(clientGroup) + ")"},
        {"connected before it ran the client", signedClient, false, false, gid_t{0},
         Kind::hardenedRuntime, "the kernel withheld the group"},
        {"made dumpable again", signedClient, true, true, {}, Kind::hardenedRuntime, "is dumpable"},
        {"in a directory anyone can write",
         inOpenDirectory,
         true,
         false,
         {},
         Kind::notInstalled,
         "/Applications/Open is not a directory that only root can change"},
        {"outside the system root",
         outside,
         false,
         false,
         {},
         Kind::notInstalled,
         "does not lie inside the system root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Child child(c.path, c.asUser);
        ASSERT_TRUE(child.started());
        if (c.dumpable) {
            child.send("dumpable");
            ASSERT_TRUE(child.awaitReady());
        }
        auto verification =
            verifyAs(child, c.connectedGroup.value_or(effectiveGroupOf(child.pid())));
        const auto* refusal = refusalOf(verification);
        if (!c.refusal) {
            EXPECT_EQ(refusal, nullptr) << refusal->reason;
            continue;
        }
        ASSERT_NE(refusal, nullptr);
        EXPECT_EQ(refusal->kind, *c.refusal) << refusal->reason;
        EXPECT_NE(refusal->reason.find(c.reason), std::string::npos) << refusal->reason;
    }
    std::filesystem::remove(outside);
    std::filesystem::remove(outside + ".codesig");
}

TEST_F(CodesignPeer, TracedChildIsRefused) {
    Child child(signedClient);
    ASSERT_TRUE(child.started());
    // Root's tracer: the kernel still gives the group, so the tracer check is what refuses it.
    ASSERT_EQ(ptrace(PTRACE_SEIZE, child.pid(), nullptr, nullptr), 0) << std::strerror(errno);
    auto verification = verify(child);
    const auto* refusal = refusalOf(verification);
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->kind, Kind::traced) << refusal->reason;
}

TEST_F(CodesignPeer, SignatureAndRequirementRefusals) {
    {
        Child child(unsignedClient);
        ASSERT_TRUE(child.started());
        auto verification = verify(child);
        const auto* refusal = refusalOf(verification);
        ASSERT_NE(refusal, nullptr);
        EXPECT_EQ(refusal->kind, Kind::signature);
        EXPECT_EQ(refusal->signatureRefusal, SignatureRefusal::noSignature) << refusal->reason;
    }
    {
        Child child(otherTeamClient);
        ASSERT_TRUE(child.started());
        auto verification = verify(child);
        const auto* refusal = refusalOf(verification);
        ASSERT_NE(refusal, nullptr);
        EXPECT_EQ(refusal->kind, Kind::requirement);
        EXPECT_NE(refusal->reason.find("OU \"OTHER\""), std::string::npos) << refusal->reason;
    }
    {
        Child child(signedClient);
        ASSERT_TRUE(child.started());
        auto verification = verify(child, "anchor apple generic and (");
        const auto* refusal = refusalOf(verification);
        ASSERT_NE(refusal, nullptr);
        EXPECT_EQ(refusal->kind, Kind::requirement);
        EXPECT_NE(refusal->reason.find("does not parse"), std::string::npos) << refusal->reason;
    }
}

TEST_F(CodesignPeer, PidfdMustHoldTheLiveProcessNamed) {
    Child first(signedClient);
    Child second(signedClient);
    ASSERT_TRUE(first.started() && second.started());
    // A pidfd of another process does not vouch for this pid.
    auto mismatched = verifyPeer(Peer{first.pid(), second.pidfd(), clientGroup},
                                 AdmissionDemand{constants::clientCodeRequirement, clientGroup});
    ASSERT_NE(refusalOf(mismatched), nullptr);
    EXPECT_EQ(refusalOf(mismatched)->kind, Kind::processGone);
    EXPECT_EQ(currentImage(first.pid(), second.pidfd()), std::nullopt);

    pid_t pid = first.pid();
    first.finish();
    auto gone = verifyPeer(Peer{pid, first.pidfd(), clientGroup},
                           AdmissionDemand{constants::clientCodeRequirement, clientGroup});
    ASSERT_NE(refusalOf(gone), nullptr);
    EXPECT_EQ(refusalOf(gone)->kind, Kind::processGone);
    EXPECT_EQ(currentImage(pid, first.pidfd()), std::nullopt);
    EXPECT_NE(refusalOf(verifyPeer(Peer{pid, -1, clientGroup},
                                   AdmissionDemand{constants::clientCodeRequirement, clientGroup})),
              nullptr);
}

TEST_F(CodesignPeer, ExecOfAnotherFileChangesTheImage) {
    Child child(signedClient);
    ASSERT_TRUE(child.started());
    auto verification = verify(child);
    ASSERT_EQ(refusalOf(verification), nullptr) << refusalOf(verification)->reason;
    ImageIdentity verified = verification->image;

    child.send("exec " + unsignedClient);
    ASSERT_TRUE(child.awaitReady());
    EXPECT_NE(currentImage(child.pid(), child.pidfd()), verified);
    EXPECT_EQ(currentImage(child.pid(), child.pidfd()), identityOf(unsignedClient));
    auto afterExec = verify(child);
    const auto* refusal = refusalOf(afterExec);
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->signatureRefusal, SignatureRefusal::noSignature);
}

// A repeat client costs no hashing; any change to the executable or its signature does.
TEST_F(CodesignPeer, AVerifiedVersionIsNotHashedAgain) {
    std::string client = mac->install("codesign-client", "Repeat");
    ASSERT_EQ(mac->sign(client), 0);
    auto admittedHashing = [&](std::uint64_t expectedHashes) {
        Child child(client);
        ASSERT_TRUE(child.started());
        auto before = executablesHashed();
        auto verification = verify(child);
        EXPECT_EQ(executablesHashed() - before, expectedHashes);
        EXPECT_EQ(refusalOf(verification), nullptr) << refusalOf(verification)->reason;
    };
    admittedHashing(1);
    admittedHashing(0);
    admittedHashing(0);
    // Re-signed: same contents, a new version of the signature file.
    ASSERT_EQ(mac->sign(client), 0);
    admittedHashing(1);
    admittedHashing(0);

    std::filesystem::remove(client + ".codesig");
    Child unsignedNow(client);
    ASSERT_TRUE(unsignedNow.started());
    auto verification = verify(unsignedNow);
    const auto* refusal = refusalOf(verification);
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->signatureRefusal, SignatureRefusal::noSignature);
}

}  // namespace
}  // namespace ulvex::platform::codesign
