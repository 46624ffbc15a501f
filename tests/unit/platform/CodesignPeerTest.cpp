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

#include "platform/codesign_peer.h"
#include "service/UlvexHelperConstants.h"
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
    Child(const std::string& path, const std::vector<std::string>& extraEnvironment = {}) {
        int pipeFds[2];
        int outputFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
        if (pipe2(outputFds, O_CLOEXEC) != 0) {
            close(pipeFds[0]);
            close(pipeFds[1]);
            return;
        }
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (std::strncmp(*entry, "LD_", 3) != 0) environment.emplace_back(*entry);
        }
        environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
        std::vector<char*> envp;
        for (auto& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string program = path;
        char* argv[] = {program.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
        posix_spawn_file_actions_adddup2(&actions, outputFds[1], 1);
        int spawned = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data());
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

const PeerRefusal* refusalOf(const PeerVerification& verification) {
    return std::get_if<PeerRefusal>(&verification);
}

class CodesignPeer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        mac = new SigningMac;
        if (mac->root().empty()) return;
        signedClient = mac->install("codesign-client", "ULVEX");
        otherTeamClient = mac->install("codesign-client", "OtherTeam");
        unsignedClient = mac->install("codesign-client", "Unsigned");
        if (mac->sign(signedClient) != 0 || mac->sign(otherTeamClient, {"--ou", "OTHER"}) != 0)
            signedClient.clear();
    }
    static void TearDownTestSuite() {
        delete mac;
        mac = nullptr;
    }
    void SetUp() override {
        ASSERT_FALSE(mac->root().empty()) << mac->error();
        ASSERT_FALSE(signedClient.empty()) << "signing the client failed";
        resetPeerCache();
    }

    static PeerVerification verify(const Child& child) {
        return verifyPeer(child.pid(), child.pidfd(), constants::clientCodeRequirement);
    }

    static SigningMac* mac;
    static std::string signedClient, otherTeamClient, unsignedClient;
};
SigningMac* CodesignPeer::mac = nullptr;
std::string CodesignPeer::signedClient, CodesignPeer::otherTeamClient, CodesignPeer::unsignedClient;

TEST_F(CodesignPeer, SignedChildIsAdmittedWithItsImage) {
    Child child(signedClient);
    ASSERT_TRUE(child.started());
    auto verification = verify(child);
    ASSERT_EQ(refusalOf(verification), nullptr) << refusalOf(verification)->reason;
    const auto& peer = std::get<VerifiedPeer>(verification);
    EXPECT_EQ(peer.signing.identifier, constants::productIdentifier);
    EXPECT_EQ(peer.image, identityOf(signedClient));
    EXPECT_EQ(currentImage(child.pid(), child.pidfd()), peer.image);
}

TEST_F(CodesignPeer, LoaderVariablesKeepThePeerOut) {
    struct Case {
        std::string variable;
        bool admitted;
    };
    for (const auto& c : std::vector<Case>{{"LD_PRELOAD=", false},
                                           {"LD_AUDIT=", false},
                                           {"LD_LIBRARY_PATH=/nonexistent", false},
                                           {"LD_PRELOAD_NOT=1", true},
                                           {"MY_LD_PRELOAD=1", true}}) {
        Child child(signedClient, {c.variable});
        ASSERT_TRUE(child.started());
        auto verification = verify(child);
        const auto* refusal = refusalOf(verification);
        EXPECT_EQ(refusal == nullptr, c.admitted) << c.variable;
        if (refusal != nullptr) {
            EXPECT_EQ(refusal->kind, Kind::hardenedRuntime) << refusal->reason;
            std::string name = c.variable.substr(0, c.variable.find('='));
            EXPECT_NE(refusal->reason.find(name + " set"), std::string::npos) << refusal->reason;
        }
    }
}

TEST_F(CodesignPeer, TracedChildIsRefused) {
    Child child(signedClient);
    ASSERT_TRUE(child.started());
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
        auto verification = verifyPeer(child.pid(), child.pidfd(), "anchor apple generic and (");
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
    auto mismatched = verifyPeer(first.pid(), second.pidfd(), constants::clientCodeRequirement);
    ASSERT_NE(refusalOf(mismatched), nullptr);
    EXPECT_EQ(refusalOf(mismatched)->kind, Kind::processGone);
    EXPECT_EQ(currentImage(first.pid(), second.pidfd()), std::nullopt);

    pid_t pid = first.pid();
    first.finish();
    auto gone = verifyPeer(pid, first.pidfd(), constants::clientCodeRequirement);
    ASSERT_NE(refusalOf(gone), nullptr);
    EXPECT_EQ(refusalOf(gone)->kind, Kind::processGone);
    EXPECT_EQ(currentImage(pid, first.pidfd()), std::nullopt);
    EXPECT_NE(refusalOf(verifyPeer(pid, -1, constants::clientCodeRequirement)), nullptr);
}

TEST_F(CodesignPeer, ExecOfAnotherFileChangesTheImage) {
    Child child(signedClient);
    ASSERT_TRUE(child.started());
    auto verification = verify(child);
    ASSERT_EQ(refusalOf(verification), nullptr) << refusalOf(verification)->reason;
    ImageIdentity verified = std::get<VerifiedPeer>(verification).image;

    child.send("exec " + unsignedClient);
    ASSERT_TRUE(child.awaitReady());
    EXPECT_NE(currentImage(child.pid(), child.pidfd()), verified);
    EXPECT_EQ(currentImage(child.pid(), child.pidfd()), identityOf(unsignedClient));
    auto afterExec = verify(child);
    const auto* refusal = refusalOf(afterExec);
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->signatureRefusal, SignatureRefusal::noSignature);
}

TEST_F(CodesignPeer, SignatureCheckIsCachedPerProcessAndImage) {
    std::string client = mac->install("codesign-client", "Cached");
    ASSERT_EQ(mac->sign(client), 0);
    Child first(client);
    ASSERT_TRUE(first.started());
    ASSERT_EQ(refusalOf(verify(first)), nullptr);
    std::filesystem::remove(client + ".codesig");
    // The same process and image is not hashed again; a new process is.
    EXPECT_EQ(refusalOf(verify(first)), nullptr);
    Child second(client);
    ASSERT_TRUE(second.started());
    auto fresh = verify(second);
    const auto* refusal = refusalOf(fresh);
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->signatureRefusal, SignatureRefusal::noSignature);
}

}  // namespace
}  // namespace ulvex::platform::codesign
