#include "E2ESupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "protocol/HelperInterface.h"
#include "service/UlvexHelperConstants.h"
#include "support/Launch.h"
#include "support/SetGroupID.h"
#include "support/TestPaths.h"

extern char** environ;

namespace ulvex::e2e {

pid_t startProgram(const ProgramSpec& spec) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        env.emplace_back(*e);
    const auto set = [&env](const std::string& entry) {
        std::string name = entry.substr(0, entry.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
        env.push_back(entry);
    };
    for (const auto& entry : spec.extraEnvironment)
        set(entry);
    testing::LaunchSpec launch{.command = {spec.path}, .environment = std::move(env)};
    launch.command.insert(launch.command.end(), spec.arguments.begin(), spec.arguments.end());
    const int out = ::open(spec.stdoutPath.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    const int err = ::open(spec.stderrPath.c_str(),
                           O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    launch.stdinFd = spec.stdinFd >= 0 ? spec.stdinFd : testing::discardedStream;
    launch.stdoutFd = out >= 0 ? out : testing::discardedStream;
    launch.stderrFd = err >= 0 ? err : testing::discardedStream;
    launch.inheritFd = spec.inheritFd;
    launch.processGroup = spec.processGroup;
    launch.uid = spec.uid;
    // Besides staff, the group that lets it pass the Mac's tree (support/PrivateTree.h).
    if (spec.uid) launch.groups = {testing::secondAccountGroup()};
    const pid_t pid = testing::launch(launch);
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
    return pid;
}

std::optional<int> waitProgram(pid_t pid, std::chrono::milliseconds timeout) {
    return testing::waitWithin(pid, timeout);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::size_t countOf(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

namespace {
// Through close-on-exec descriptors: a program another thread starts meanwhile must not keep the
// copy open for writing, or running the copy fails (ETXTBSY) for as long as that program lives.
void copyExecutable(const std::string& source, const std::string& path) {
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    char buffer[1 << 16];
    for (ssize_t n; in >= 0 && out >= 0 && (n = ::read(in, buffer, sizeof(buffer))) > 0;) {
        if (::write(out, buffer, static_cast<std::size_t>(n)) != n) {
            ADD_FAILURE() << "cannot copy " << source << " to " << path;
            break;
        }
    }
    if (in < 0 || out < 0) ADD_FAILURE() << "cannot copy " << source << " to " << path;
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
}

std::string copyIntoApplication(const testing::SimulatedMac& mac, const std::string& source,
                                const std::string& name) {
    std::string dir = mac.hostPath("/Applications/ULVEX.app/Contents/MacOS");
    std::filesystem::create_directories(dir);
    std::string path = dir + "/" + name;
    copyExecutable(source, path);
    return path;
}
}  // namespace

std::string installCtl(const testing::SimulatedMac& mac, const std::string& name) {
    return copyIntoApplication(mac, testing::buildPath("ulvexctl"), name);
}

std::string installProgram(const testing::SimulatedMac& mac, const std::string& program,
                           const std::string& name) {
    return copyIntoApplication(mac, testing::testProgram(program), name);
}

void openToOtherUsers(const testing::SimulatedMac& mac) {
    EXPECT_TRUE(mac.openToSecondAccounts());
}

std::string userDirectory(const testing::SimulatedMac& mac, uid_t uid) {
    std::string dir =
        std::filesystem::path(mac.root()).parent_path().string() + "/user-" + std::to_string(uid);
    std::filesystem::create_directories(dir);
    EXPECT_EQ(::chown(dir.c_str(), uid, 20), 0);
    EXPECT_EQ(::chmod(dir.c_str(), 0755), 0);
    return dir;
}

std::string userCopy(const std::string& source, const std::string& path, uid_t uid) {
    std::filesystem::copy_file(source, path, std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(::chown(path.c_str(), uid, 20), 0);
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    return path;
}

std::optional<std::string> whyNoClientGroup(const testing::SimulatedMac& mac) {
    return testing::setGroupIDUnavailableAt(mac.root());
}

CtlResult runAs(const testing::SimulatedMac& mac, const std::string& program,
                const std::vector<std::string>& arguments, std::optional<uid_t> uid,
                const std::vector<std::string>& extraEnvironment) {
    static std::atomic<int> serial{0};
    std::string scratch = std::filesystem::path(mac.root()).parent_path().string() + "/ctl-" +
                          std::to_string(serial++);
    ProgramSpec spec;
    spec.path = program;
    spec.arguments = arguments;
    spec.extraEnvironment = extraEnvironment;
    spec.uid = uid;
    spec.stdoutPath = scratch + ".out";
    spec.stderrPath = scratch + ".err";
    spec.processGroup = mac.processGroup();
    CtlResult result;
    pid_t pid = startProgram(spec);
    auto status = waitProgram(pid, std::chrono::seconds(30));
    if (!status) {
        ::kill(pid, SIGKILL);
        waitProgram(pid, std::chrono::seconds(5));
    }
    result.code = status.value_or(-1);
    result.out = readFile(spec.stdoutPath);
    result.err = readFile(spec.stderrPath);
    return result;
}

CtlResult runCtl(const testing::SimulatedMac& mac, const std::string& ctl,
                 const std::vector<std::string>& arguments,
                 const std::vector<std::string>& extraEnvironment, std::optional<uid_t> uid) {
    std::vector<std::string> all{"--system-root", mac.root()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return runAs(mac, ctl, all, uid, extraEnvironment);
}

Daemon::Daemon(const testing::SimulatedMac& mac, bool runAtLoad) {
    logPath_ = std::filesystem::path(mac.root()).parent_path().string() + "/launchd.log";
    ProgramSpec spec;
    spec.path = testing::buildPath("ulvex-sim");
    spec.arguments = {"launchd", mac.root()};
    if (runAtLoad) spec.arguments.push_back("--run-at-load");
    spec.arguments.insert(spec.arguments.end(),
                          {"--", testing::buildPath("ulvex-helper"), "--system-root", mac.root()});
    spec.stderrPath = logPath_;
    // It and every helper it starts die with the Mac, and with the test process.
    spec.processGroup = mac.processGroup();
    // The socket exists once launchd has said where it listens; an earlier launchd of the same
    // Mac said so in the same log.
    const std::string listening =
        "ulvex-sim launchd: " + UlvexHelperConstants::machServiceName + " on ";
    const std::size_t before = countOf(log(), listening);
    pid_ = startProgram(spec);
    EXPECT_TRUE(waitForLog(listening, before + 1)) << log();
}

Daemon::~Daemon() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!waitProgram(pid_, std::chrono::seconds(10))) {
        ::kill(pid_, SIGKILL);
        waitProgram(pid_, std::chrono::seconds(5));
    }
}

std::optional<int> Daemon::waitForExit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return std::nullopt;
    auto status = waitProgram(pid_, timeout);
    if (status) pid_ = -1;
    return status;
}

pid_t Daemon::helperPid() const {
    const std::string text = log();
    const auto started = text.rfind("ulvex-sim launchd: started ");
    if (started == std::string::npos) return -1;
    const auto pid = text.find("(pid ", started);
    if (pid == std::string::npos) return -1;
    return static_cast<pid_t>(std::atol(text.c_str() + pid + 5));
}

bool Daemon::waitForLog(const std::string& needle, std::size_t count,
                        std::chrono::milliseconds timeout) const {
    return eventually([&] { return countOf(log(), needle) >= count; }, timeout);
}

void expectCtlCases(const testing::SimulatedMac& mac, const std::string& ctl,
                    const std::vector<CtlCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        auto result = runCtl(mac, ctl, c.arguments);
        EXPECT_EQ(result.code, c.code) << result.err;
        EXPECT_EQ(result.out, c.out);
        if (c.err) {
            EXPECT_EQ(result.err, *c.err);
        }
    }
}

Expected<platform::xpc::Invocation> CountingInterface::invocation(
    const std::shared_ptr<void>& object, std::string_view selector,
    platform::xpc::List arguments) const {
    auto prepared = inner_->invocation(object, selector, std::move(arguments));
    if (prepared) {
        return platform::xpc::Invocation(
            [runs = runs_, inner = std::move(*prepared)](platform::xpc::Reply reply) {
                ++*runs;
                inner(std::move(reply));
            });
    }
    return prepared;
}

class InProcessService::RecordingDelegate : public platform::xpc::ListenerDelegate {
  public:
    explicit RecordingDelegate(std::shared_ptr<const platform::xpc::ExportedInterface> interface)
        : helper_(std::move(interface)) {}
    bool shouldAcceptNewConnection(
        platform::xpc::Listener& listener,
        const std::shared_ptr<platform::xpc::Connection>& connection) override {
        bool accepted = helper_.shouldAcceptNewConnection(listener, connection);
        std::lock_guard lock(mutex_);
        objects_.push_back(connection->exportedObject());
        return accepted;
    }
    std::vector<std::shared_ptr<void>> objects() const {
        std::lock_guard lock(mutex_);
        return objects_;
    }

  private:
    HelperServiceDelegate helper_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<void>> objects_;
};

InProcessService::InProcessService(const testing::SimulatedMac& mac,
                                   platform::xpc::PeerVerifier verifier,
                                   platform::xpc::ServiceLimits limits) {
    mac.useAsSystemRoot();
    capture_ = std::make_shared<platform::log::CaptureSink>();
    previousSink_ = platform::log::setSink(capture_);
    interface_ = std::make_shared<CountingInterface>(protocol::helperInterface());
    delegate_ = std::make_shared<RecordingDelegate>(interface_);
    auto created = platform::xpc::Listener::machService(UlvexHelperConstants::machServiceName);
    if (!created) {
        ADD_FAILURE() << created.error().message;
        return;
    }
    listener_ = *created;
    listener_->setPeerVerifier(std::move(verifier));
    listener_->setLimits(limits);
    listener_->setDelegate(delegate_);
    listener_->resume();
}

InProcessService::~InProcessService() {
    if (listener_) {
        listener_->invalidate();
        eventually([&] { return listener_->openConnections() == 0; }, std::chrono::seconds(5));
    }
    platform::log::setSink(previousSink_);
}

std::vector<std::shared_ptr<void>> InProcessService::exportedObjects() const {
    return delegate_->objects();
}

bool InProcessService::waitForLog(const std::string& message, std::size_t count) const {
    return eventually([&] {
        std::size_t seen = 0;
        for (const auto& m : capture_->messages())
            if (m.find(message) != std::string::npos) ++seen;
        return seen >= count;
    });
}

platform::xpc::PeerVerifier admitAnyPeer() {
    return platform::xpc::PeerVerifier{
        [](const platform::codesign::Peer& peer,
           const platform::codesign::AdmissionDemand&) -> platform::codesign::PeerVerification {
            auto image = platform::codesign::currentImage(peer.pid, peer.pidfd);
            if (!image)
                return failWith(platform::codesign::PeerRefusal{
                    platform::codesign::PeerRefusal::Kind::processGone, std::nullopt, "gone"});
            return platform::codesign::VerifiedPeer{{}, *image};
        },
        [](pid_t pid, int pidfd) { return platform::codesign::currentImage(pid, pidfd); },
    };
}

}  // namespace ulvex::e2e
