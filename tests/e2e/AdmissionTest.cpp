// Who gets in: the whole daemon (ulvex-sim launchd + ulvex-helper) against signed and unsigned
// copies of ulvexctl, a user's attempts to get code into an admitted client, and attacks on one
// connection that need the test to hold the socket.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "E2ESupport.h"
#include "platform/paths.h"
#include "platform/xpc.h"
#include "service/UlvexHelperConstants.h"
#include "support/TestPaths.h"

namespace ulvex::e2e {
namespace {

using platform::xpc::Bytes;
using platform::xpc::Call;
using platform::xpc::List;

const std::string version = "ULVEX Helper 2.10.0\n";

TEST(Admission, OnlyTheProductsSignedClientIsServed) {
    testing::SimulatedMac mac;
    ASSERT_TRUE(mac.ready());
    if (auto why = whyNoClientGroup(mac)) GTEST_SKIP() << *why;
    Daemon daemon(mac);

    struct Case {
        const char* name;
        std::optional<std::vector<std::string>> signing;  // absent: left unsigned
        bool changedAfterSigning;
        bool admitted;
    };
    const std::string developerExtension = "1.2.840.113635.100.6.1.9";
    const std::string otherExtension = "1.2.840.113635.100.6.1.25.1";
    const Case cases[] = {
        {"signed as the product", std::vector<std::string>{}, false, true},
        {"unsigned", std::nullopt, false, false},
        {"changed after signing", std::vector<std::string>{}, true, false},
        {"another identifier", std::vector<std::string>{"--identifier", "com.example.other"}, false,
         false},
        {"an authority the anchor does not know", std::vector<std::string>{"--untrusted"}, false,
         false},
        {"another team, no extension", std::vector<std::string>{"--ou", "OTHERTEAM9"}, false,
         false},
        {"another team with the developer extension",
         std::vector<std::string>{"--ou", "OTHERTEAM9", "--extension", developerExtension}, false,
         true},
        {"another team with the other extension",
         std::vector<std::string>{"--ou", "OTHERTEAM9", "--extension", otherExtension}, false,
         true},
    };
    std::size_t connections = 0;
    std::size_t refusals = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string ctl = installCtl(mac, "ulvexctl-" + std::to_string(connections));
        if (c.signing) {
            std::vector<std::string> args{ctl};
            args.insert(args.end(), c.signing->begin(), c.signing->end());
            auto signing = mac.sim("sign", args);
            ASSERT_EQ(signing.code, 0) << signing.err;
        }
        if (c.changedAfterSigning) std::ofstream(ctl, std::ios::app) << '\0';

        auto result = runCtl(mac, ctl, {"ping"});
        ++connections;
        if (c.admitted) {
            EXPECT_EQ(result.code, 0) << result.err;
            EXPECT_EQ(result.out, version);
        } else {
            ++refusals;
            EXPECT_EQ(result.code, 3) << result.err;
            EXPECT_EQ(result.out, "");
            EXPECT_TRUE(daemon.waitForLog("peer refused", refusals)) << daemon.log();
        }
        // Accepted by the delegate, then invalidated (by the requirement, or when the client
        // went away after its reply).
        EXPECT_TRUE(daemon.waitForLog("[Listener] Accepted XPC connection", connections));
        EXPECT_TRUE(daemon.waitForLog("[Listener] Connection invalidated", connections))
            << daemon.log();
        std::string log = daemon.log();
        EXPECT_LT(log.rfind("Accepted XPC connection"), log.rfind("Connection invalidated"));
    }
}

TEST(Admission, HelperStartsOnDemandAndAgainAfterItExits) {
    testing::SimulatedMac mac;
    ASSERT_TRUE(mac.ready());
    if (auto why = whyNoClientGroup(mac)) GTEST_SKIP() << *why;
    std::string ctl = installCtl(mac, "ulvexctl");
    ASSERT_EQ(mac.sim("sign", {ctl}).code, 0);
    Daemon daemon(mac);
    EXPECT_EQ(countOf(daemon.log(), "started"), 0u);

    auto first = runCtl(mac, ctl, {"ping"});
    EXPECT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(first.out, version);
    std::string log = daemon.log();
    // Start-up in its order, under launchd as root.
    auto starting = log.find("[Bootstrap] ULVEX Helper starting (uid=0)");
    auto report = log.find("[HardKill] install path: every component root-owned");
    auto resumed =
        log.find("[Bootstrap] Listener resumed on " + UlvexHelperConstants::machServiceName);
    auto accepted = log.find("Accepted XPC connection");
    ASSERT_NE(starting, std::string::npos) << log;
    EXPECT_LT(starting, report);
    EXPECT_LT(report, resumed);
    EXPECT_LT(resumed, accepted);

    auto pidAt = log.find("(pid ");
    ASSERT_NE(pidAt, std::string::npos);
    pid_t helper = std::stoi(log.substr(pidAt + 5));
    ASSERT_EQ(::kill(helper, SIGKILL), 0);
    ASSERT_TRUE(daemon.waitForLog("helper killed by signal 9"));

    auto second = runCtl(mac, ctl, {"ping"});
    EXPECT_EQ(second.code, 0) << second.err;
    EXPECT_EQ(second.out, version);
    EXPECT_EQ(countOf(daemon.log(), "ulvex-sim launchd: started"), 2u);
}

TEST(Admission, RunAtLoadStartsTheHelperBeforeAnyClient) {
    testing::SimulatedMac mac;
    ASSERT_TRUE(mac.ready());
    Daemon daemon(mac, true);
    EXPECT_TRUE(daemon.waitForLog("Listener resumed on")) << daemon.log();
}

// What a user can do to get its own code into a client the helper admits. The kernel's
// protection of the installed set-group-ID client is the whole defence: each attack runs as
// uid 501, the user the client runs as, from a program of that user's own.
class UserAttack : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(mac_.ready());
        if (auto why = whyNoClientGroup(mac_)) GTEST_SKIP() << *why;
        openToOtherUsers(mac_);
        user_ = userDirectory(mac_, attacker);
        daemon_.emplace(mac_);
    }

    // A file of the user's own, made from one of the test's.
    std::string userCopy(const std::string& source, const std::string& name) {
        return e2e::userCopy(source, user_ + "/" + name, attacker);
    }
    std::string signedAs(std::string path, const std::vector<std::string>& options = {}) {
        std::vector<std::string> arguments{path};
        arguments.insert(arguments.end(), options.begin(), options.end());
        auto signing = mac_.sim("sign", arguments);
        EXPECT_EQ(signing.code, 0) << signing.err;
        return path;
    }
    bool logged(const std::string& needle) { return daemon_->waitForLog(needle); }

    static constexpr uid_t attacker = 501;
    testing::SimulatedMac mac_;
    std::string user_;
    std::optional<Daemon> daemon_;
};

// Whether the executable names a program interpreter (ld.so): a client linked whole has none,
// so nothing is ever preloaded into it.
bool hasInterpreter(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    Elf64_Ehdr header{};
    if (!file.read(reinterpret_cast<char*>(&header), sizeof header)) return false;
    for (int i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        file.seekg(static_cast<std::streamoff>(header.e_phoff + i * sizeof segment));
        if (!file.read(reinterpret_cast<char*>(&segment), sizeof segment)) return false;
        if (segment.p_type == PT_INTERP) return true;
    }
    return false;
}

// A library that hides itself from the environment block once loaded: in the installed client
// ld.so never loads it; where it loads, the call is refused.
TEST_F(UserAttack, APreloadedLibraryNeverRunsInAnAdmittedClient) {
    std::string library = userCopy(testing::testProgram("scrub-preload") + ".so", "scrub.so");
    struct Case {
        const char* name;
        std::string ctl;
        bool replied;
    };
    const Case cases[] = {
        {"the installed client", signedAs(installCtl(mac_, "ULVEX")), true},
        {"a signed copy not installed", signedAs(installCtl(mac_, "Copy"), {"--no-install"}),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string marker = user_ + "/loaded-" + std::to_string(&c - cases);
        // The sanitizers' runtime would otherwise insist on being loaded first.
        auto result = runCtl(mac_, c.ctl, {"ping"},
                             {"LD_PRELOAD=" + library, "ULVEX_TEST_PRELOAD_MARKER=" + marker,
                              "ASAN_OPTIONS=verify_asan_link_order=0"},
                             attacker);
        bool loaded = std::filesystem::exists(marker);
        bool replied = result.code == 0;
        EXPECT_FALSE(loaded && replied) << "a preloaded library ran in an admitted client";
        EXPECT_EQ(replied, c.replied) << result.err;
        // Where ld.so runs, the copy that is not installed shows the library does load.
        EXPECT_EQ(loaded, !c.replied && hasInterpreter(c.ctl));
    }
    EXPECT_TRUE(logged("does not run with the client group")) << daemon_->log();
}

// The user starts the client itself (so even a parent-only ptrace policy would let it in), waits
// until the helper has greeted it, then tries every way into a running process. The copy that is
// not installed shows the attacks work where the kernel lets them.
TEST_F(UserAttack, NothingOfTheUserReachesIntoAnAdmittedClient) {
    std::string injector = userCopy(testing::testProgram("injector"), "injector");
    struct Case {
        const char* name;
        std::string client;
        std::string greeting;
        bool reached;
    };
    const Case cases[] = {
        {"the installed client", signedAs(installProgram(mac_, "admission-client", "ULVEX")),
         "greeted 1 refused 0", false},
        {"a signed copy not installed",
         signedAs(installProgram(mac_, "admission-client", "Copy"), {"--no-install"}),
         "greeted 0 refused 1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = runAs(mac_, injector, {"inject", c.client, mac_.root(), "idle"}, attacker);
        ASSERT_EQ(result.code, 0) << result.err;
        EXPECT_NE(result.out.find(c.greeting), std::string::npos) << result.out;
        for (const char* way : {"ptrace", "process_vm_writev", "pidfd_getfd", "mem"}) {
            SCOPED_TRACE(way);
            EXPECT_EQ(result.out.find(std::string(way) + " ok") != std::string::npos, c.reached)
                << result.out;
        }
    }
}

// A tracer that starts the client, could load code into it, and detaches before it connects:
// the kernel withheld the group for the whole run. Root's tracer keeps the group, and the
// tracer check is the second line.
TEST_F(UserAttack, AClientStartedUnderATracerIsRefused) {
    std::string injector = userCopy(testing::testProgram("injector"), "injector");
    std::string client = signedAs(installProgram(mac_, "admission-client", "ULVEX"));
    struct Case {
        const char* name;
        std::optional<uid_t> tracer;
        const char* mode;
        std::string logged;
    };
    const Case cases[] = {
        {"the user's tracer, detached before it connects", attacker, "trace",
         "does not run with the client group (gid " +
             std::to_string(UlvexHelperConstants::clientGroupID) +
             "): the kernel withheld the group"},
        {"root's tracer, still attached", std::nullopt, "trace-attached", "is traced by process"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = runAs(mac_, injector, {c.mode, client, mac_.root(), "idle"}, c.tracer);
        ASSERT_EQ(result.code, 0) << result.err;
        EXPECT_NE(result.out.find("greeted 0 refused 1"), std::string::npos) << result.out;
        EXPECT_TRUE(logged(c.logged)) << daemon_->log();
    }
}

// The same bytes and the same signature do not make the client: a copy the user made lacks the
// group, and one installed where the user can write could be swapped under the helper.
TEST_F(UserAttack, CopiesOfTheSignedClientAreRefused) {
    std::string installed = signedAs(installCtl(mac_, "ULVEX"));
    std::string copy = userCopy(installed, "ULVEX");
    userCopy(installed + ".codesig", "ULVEX.codesig");
    std::string shared = mac_.hostPath("/Applications/Shared");
    std::filesystem::create_directories(shared);
    std::filesystem::copy_file(installed, shared + "/ULVEX");
    signedAs(shared + "/ULVEX");
    ASSERT_EQ(::chown(shared.c_str(), attacker, 20), 0);
    struct Case {
        const char* name;
        std::string ctl;
        std::optional<std::string> logged;  // absent: served
    };
    const Case cases[] = {
        {"the installed client", installed, std::nullopt},
        {"the user's copy with the signature copied", copy, "does not run with the client group"},
        {"installed in a directory the user owns", shared + "/ULVEX",
         "/Applications/Shared is not a directory that only root can change"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = runCtl(mac_, c.ctl, {"ping"}, {}, attacker);
        EXPECT_EQ(result.code, c.logged ? 3 : 0) << result.err;
        if (c.logged) {
            EXPECT_TRUE(logged(*c.logged)) << daemon_->log();
        }
    }
}

// The installed client takes nothing from whoever starts it: no system root from the
// environment (secure_getenv), no descriptor beyond the standard three.
TEST_F(UserAttack, TheInstalledClientTakesNothingFromItsStarter) {
    std::string ctl = signedAs(installCtl(mac_, "ULVEX"));
    // Its system root is the one it lives in, whatever the environment names.
    auto fromEnvironment = runAs(mac_, ctl, {"ping"}, attacker, {"ULVEX_SYSTEM_ROOT=" + user_});
    EXPECT_EQ(fromEnvironment.code, 0) << fromEnvironment.err;
    EXPECT_NE(fromEnvironment.err.find("ULVEX_SYSTEM_ROOT is ignored"), std::string::npos)
        << fromEnvironment.err;

    // A service that accepts and never greets holds the client while the test looks at it.
    daemon_.reset();
    std::string path =
        mac_.hostPath(platform::xpc::Listener::socketPath(UlvexHelperConstants::machServiceName));
    ::unlink(path.c_str());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(::listen(listening, 4), 0);
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    ProgramSpec spec;
    spec.path = ctl;
    spec.arguments = {"--system-root", mac_.root(), "--timeout", "10", "ping"};
    spec.uid = attacker;
    spec.inheritFd = pipeEnds[1];
    spec.processGroup = mac_.processGroup();
    pid_t pid = startProgram(spec);
    ::close(pipeEnds[1]);
    pollfd incoming{listening, POLLIN, 0};
    ASSERT_EQ(::poll(&incoming, 1, 10000), 1);
    int accepted = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    // Connected, so past its start: the inherited write end is closed, and it was the last one.
    pollfd hangup{pipeEnds[0], POLLIN, 0};
    EXPECT_EQ(::poll(&hangup, 1, 5000), 1);
    char byte;
    EXPECT_EQ(::read(pipeEnds[0], &byte, 1), 0);
    EXPECT_FALSE(waitProgram(pid, std::chrono::milliseconds(0))) << "it should still wait";
    ::kill(pid, SIGKILL);
    waitProgram(pid, std::chrono::seconds(5));
    ::close(accepted);
    ::close(listening);
    ::close(pipeEnds[0]);
}

// Where the system root lies on a nosuid mount the kernel cannot give the group: signing says
// so, and so does the helper's refusal.
TEST_F(UserAttack, OnANosuidMountSigningAndTheRefusalSaySo) {
    std::string dir = mac_.hostPath("/Applications/NoSuid");
    std::filesystem::create_directories(dir);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID, "mode=0755") != 0)
        GTEST_SKIP() << "cannot mount a nosuid file system here: " << std::strerror(errno);
    struct Unmount {
        std::string dir;
        ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
    } unmount{dir};
    std::filesystem::copy_file(testing::buildPath("ulvexctl"), dir + "/ULVEX");
    auto signing = mac_.sim("sign", {dir + "/ULVEX"});
    EXPECT_EQ(signing.code, 0) << signing.err;
    EXPECT_NE(signing.err.find("mounted nosuid"), std::string::npos) << signing.err;
    auto result = runCtl(mac_, dir + "/ULVEX", {"ping"}, {}, attacker);
    EXPECT_EQ(result.code, 3) << result.err;
    EXPECT_TRUE(
        logged("lies on a file system mounted nosuid, where the kernel cannot give it the "
               "client group"))
        << daemon_->log();
}

// A writer holding CAP_SYS_ADMIN over its own user and pid namespace may claim any pid of that
// namespace in its credentials, so a signed client started in there could be driven by any other
// process: such a peer is never greeted.
TEST(Admission, APeerInAnotherPidNamespaceIsRefused) {
    testing::SimulatedMac mac;
    ASSERT_TRUE(mac.ready());
    InProcessService service(mac, admitAnyPeer());
    std::string path = platform::paths::map(
        platform::xpc::Listener::socketPath(UlvexHelperConstants::machServiceName));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWPID) != 0) ::_exit(77);
        pid_t inner = ::fork();
        if (inner == 0) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd < 0 ||
                ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
                ::_exit(125);
            char byte;
            // 0: greeted, 1: closed without a greeting.
            ::_exit(::recv(fd, &byte, 1, 0) > 0 ? 0 : 1);
        }
        int status = 0;
        if (inner < 0 || ::waitpid(inner, &status, 0) != inner) ::_exit(126);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 126);
    }
    ASSERT_GT(child, 0);
    auto status = waitProgram(child, std::chrono::seconds(10));
    if (status == 77) GTEST_SKIP() << "no pid namespaces here";
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(service.waitForLog("the peer runs in another pid namespace"));
    EXPECT_EQ(service.interface().runs(), 0);
}

// The helper's service in this process with the real signature check, held back until the
// test lets it run, so the test decides which image the connecting process runs by then.
class GatedAdmission : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(mac_.ready());
        if (auto why = whyNoClientGroup(mac_)) GTEST_SKIP() << *why;
        client_ = mac_.hostPath("/Applications/ULVEX.app/Contents/MacOS/ULVEX");
        std::filesystem::create_directories(std::filesystem::path(client_).parent_path());
        std::filesystem::copy_file(testing::testProgram("codesign-client"), client_);
        ASSERT_EQ(mac_.sim("sign", {client_}).code, 0);
        auto real = platform::xpc::codesignPeerVerifier();
        platform::xpc::PeerVerifier gated{
            [this, real](const platform::codesign::Peer& peer,
                         const platform::codesign::AdmissionDemand& demand) {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return open_; });
                lock.unlock();
                return real.verify(peer, demand);
            },
            real.currentImage};
        service_.emplace(mac_, gated);
    }
    void TearDown() override {
        openGate();
        if (stdinWrite_ >= 0) ::close(stdinWrite_);
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            waitProgram(child_, std::chrono::seconds(5));
        }
        if (socket_ >= 0) ::close(socket_);
        service_.reset();
    }

    void openGate() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

    // A child connects on a socket this test also holds, optionally writes `early` before any
    // greeting, then execs the signed client. Returns once the exec has happened. It holds the
    // client group already when it connects (root can take it), as a client that execs itself
    // again would: the other checks of admission hold too, so only the nonce is left to refuse.
    void connectThenExecSignedClient(const std::string& early) {
        std::string path = platform::paths::map(
            platform::xpc::Listener::socketPath(UlvexHelperConstants::machServiceName));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        socket_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(socket_, 0);
        int pipeEnds[2];
        ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
        stdinWrite_ = pipeEnds[1];
        char* const argv[] = {client_.data(), nullptr};
        const gid_t clientGroup = UlvexHelperConstants::clientGroupID;
        child_ = ::fork();
        if (child_ == 0) {
            if (::setresgid(clientGroup, clientGroup, clientGroup) != 0) ::_exit(126);
            if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
                ::_exit(125);
            if (!early.empty() && ::write(socket_, early.data(), early.size()) < 0) ::_exit(124);
            ::dup2(pipeEnds[0], 0);
            ::execv(argv[0], argv);
            ::_exit(127);
        }
        ::close(pipeEnds[0]);
        std::string exe = "/proc/" + std::to_string(child_) + "/exe";
        ASSERT_TRUE(eventually([&] {
            std::error_code ec;
            return std::filesystem::read_symlink(exe, ec) == client_;
        }));
    }

    // What arrives on the test's end of the socket until the helper closes it.
    std::vector<List> framesUntilClosed() {
        platform::xpc::FrameReader reader(platform::xpc::maxServiceFrameBytes);
        std::vector<List> frames;
        char buffer[4096];
        for (;;) {
            ssize_t n = ::recv(socket_, buffer, sizeof(buffer), 0);
            if (n <= 0) break;
            reader.append(std::string_view(buffer, static_cast<std::size_t>(n)));
        }
        for (auto next = reader.next(); std::holds_alternative<std::string>(next);
             next = reader.next())
            frames.push_back(platform::xpc::decodePayload(std::get<std::string>(next)).value());
        return frames;
    }

    testing::SimulatedMac mac_;
    std::string client_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    std::optional<InProcessService> service_;
    int socket_ = -1;
    int stdinWrite_ = -1;
    pid_t child_ = -1;
};

TEST_F(GatedAdmission, ARequestWrittenBeforeTheGreetingNeverRuns) {
    // The unsigned image writes a call (it cannot know the nonce) and execs the signed client.
    connectThenExecSignedClient(platform::xpc::encodeCall(
        Call{Bytes(platform::xpc::nonceBytes, 0x41), 1, "pingWithReply:", {}}));
    openGate();
    auto frames = framesUntilClosed();
    // The signed image was admitted (greeting sent); the queued call was refused.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(platform::xpc::parseGreeting(frames[0]).has_value());
    // Refused for its missing nonce or, when it was queued before the helper asked the kernel
    // for its senders' credentials, for carrying no sender at all: either way unrun.
    EXPECT_TRUE(eventually([&] {
        return service_->capture().contains("Invalidating connection from pid " +
                                            std::to_string(child_) +
                                            ": call without the connection's nonce") ||
               service_->capture().contains("Invalidating connection from pid " +
                                            std::to_string(child_) +
                                            ": data written by pid 0, not by the verified peer");
    }));
    EXPECT_TRUE(service_->waitForLog("Connection invalidated"));
    EXPECT_EQ(service_->interface().runs(), 0);
}

TEST_F(GatedAdmission, AnotherProcessWritingOnAnAdmittedConnectionIsCutOff) {
    connectThenExecSignedClient("");
    openGate();
    // Read the greeting the signed client was sent, then write a well-formed call with its nonce
    // from this (unsigned) process.
    platform::xpc::FrameReader reader(platform::xpc::maxServiceFrameBytes);
    std::optional<Bytes> nonce;
    char buffer[4096];
    while (!nonce) {
        ssize_t n = ::recv(socket_, buffer, sizeof(buffer), 0);
        ASSERT_GT(n, 0);
        reader.append(std::string_view(buffer, static_cast<std::size_t>(n)));
        auto next = reader.next();
        if (auto* payload = std::get_if<std::string>(&next)) {
            auto greeting =
                platform::xpc::parseGreeting(platform::xpc::decodePayload(*payload).value());
            ASSERT_TRUE(greeting.has_value());
            nonce = greeting->nonce;
        }
    }
    std::string call = platform::xpc::encodeCall(Call{*nonce, 1, "pingWithReply:", {}});
    ASSERT_EQ(::send(socket_, call.data(), call.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(call.size()));
    EXPECT_TRUE(framesUntilClosed().empty());
    EXPECT_TRUE(service_->waitForLog("not by the verified peer"));
    EXPECT_TRUE(service_->waitForLog("Connection invalidated"));
    EXPECT_EQ(service_->interface().runs(), 0);
}

}  // namespace
}  // namespace ulvex::e2e
