#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/HelperServiceDelegate.h"
#include "platform/log.h"
#include "platform/xpc.h"
#include "support/SimulatedMac.h"

// What the end-to-end tests share: children started with a chosen environment and user, the
// whole daemon under ulvex-sim launchd, and the service run inside the test process.
namespace ulvex::e2e {

struct ProgramSpec {
    std::string path;
    std::vector<std::string> arguments;
    std::vector<std::string> extraEnvironment;  // "NAME=VALUE", over the test's own
    std::optional<uid_t>
        uid;  // drop to this uid (gid 20, and testing::secondAccountGroup()) before exec
    std::string stdoutPath = "/dev/null";
    std::string stderrPath = "/dev/null";
    int stdinFd = -1;        // the child's standard input; /dev/null when -1
    int inheritFd = -1;      // one more descriptor the child keeps open, at the same number
    pid_t processGroup = 0;  // the group it joins (a Mac's, to die with it); 0: the test's own
};

// Started as support/Launch.h starts every program, the files opened here; the pid, or -1.
pid_t startProgram(const ProgramSpec& spec);
// The exit status (128 + N for signal N), or absent when it still runs after the timeout.
std::optional<int> waitProgram(pid_t pid, std::chrono::milliseconds timeout);

std::string readFile(const std::string& path);

// Polls until the predicate holds or the timeout passes.
bool eventually(const std::function<bool()>& predicate,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

std::size_t countOf(const std::string& text, const std::string& needle);

// A copy of ulvexctl inside the Mac (signing writes EXE.codesig beside it, so every test signs
// its own copy). `ulvex-sim sign` then installs it as the client.
std::string installCtl(const testing::SimulatedMac& mac, const std::string& name);
// The same for a test program (tests/programs/NAME.cpp, built as ulvex-test-NAME).
std::string installProgram(const testing::SimulatedMac& mac, const std::string& program,
                           const std::string& name);

// Lets the tests' other accounts (uid 501, 502) reach the Mac's programs and socket; the
// Mac's own directory stays closed to everyone else.
void openToOtherUsers(const testing::SimulatedMac& mac);
// A directory beside the Mac (outside it) owned by `uid`, for what that user makes.
std::string userDirectory(const testing::SimulatedMac& mac, uid_t uid);
// A copy of `source` at `path` as that user would have made it: theirs, mode 0755.
std::string userCopy(const std::string& source, const std::string& path, uid_t uid);
// Why the installed client cannot get its group from this Mac here (a nosuid mount), or absent.
std::optional<std::string> whyNoClientGroup(const testing::SimulatedMac& mac);

struct CtlResult {
    int code = -1;
    std::string out;
    std::string err;
};
// Runs `program` with these arguments (as `uid` when given) until it ends, within 30 s.
CtlResult runAs(const testing::SimulatedMac& mac, const std::string& program,
                const std::vector<std::string>& arguments, std::optional<uid_t> uid,
                const std::vector<std::string>& extraEnvironment = {});
// ulvexctl --system-root ROOT ARGUMENTS...
CtlResult runCtl(const testing::SimulatedMac& mac, const std::string& ctl,
                 const std::vector<std::string>& arguments,
                 const std::vector<std::string>& extraEnvironment = {},
                 std::optional<uid_t> uid = std::nullopt);

// One ulvexctl run: its arguments, exit status, standard output and (when given) standard error.
struct CtlCase {
    std::vector<std::string> arguments;
    int code;
    std::string out;
    std::optional<std::string> err = std::nullopt;
};
// Runs the cases in order, checking each one's status and output.
void expectCtlCases(const testing::SimulatedMac& mac, const std::string& ctl,
                    const std::vector<CtlCase>& cases);

// ulvex-sim launchd holding the service socket of `mac`, starting ulvex-helper on demand; the
// helper's log is on launchd's standard error, kept in a file.
class Daemon {
  public:
    explicit Daemon(const testing::SimulatedMac& mac, bool runAtLoad = false);
    ~Daemon();
    std::string log() const { return readFile(logPath_); }
    bool waitForLog(const std::string& needle, std::size_t count = 1,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // launchd's exit status once it has ended by itself (the service booted out), or absent
    // when it still runs after the timeout.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);
    // The helper launchd started last, as its log says, or -1 before the first.
    pid_t helperPid() const;

  private:
    pid_t pid_ = -1;
    std::string logPath_;
};

// Counts the methods that actually ran.
class CountingInterface : public platform::xpc::ExportedInterface {
  public:
    explicit CountingInterface(std::shared_ptr<const platform::xpc::ExportedInterface> inner)
        : inner_(std::move(inner)) {}
    Expected<platform::xpc::Invocation> invocation(const std::shared_ptr<void>& object,
                                                   std::string_view selector,
                                                   platform::xpc::List arguments) const override;
    int runs() const { return runs_->load(); }

  private:
    std::shared_ptr<const platform::xpc::ExportedInterface> inner_;
    std::shared_ptr<std::atomic<int>> runs_ = std::make_shared<std::atomic<int>>(0);
};

// The helper's listener, delegate and interface inside the test process, on the Mac's socket,
// with the log captured.
class InProcessService {
  public:
    InProcessService(const testing::SimulatedMac& mac, platform::xpc::PeerVerifier verifier,
                     platform::xpc::ServiceLimits limits = {});
    ~InProcessService();

    platform::log::CaptureSink& capture() { return *capture_; }
    const CountingInterface& interface() const { return *interface_; }
    // The exported objects the delegate made, in the order of acceptance.
    std::vector<std::shared_ptr<void>> exportedObjects() const;
    platform::xpc::Listener& listener() { return *listener_; }
    bool waitForLog(const std::string& message, std::size_t count = 1) const;

  private:
    class RecordingDelegate;
    std::shared_ptr<platform::log::CaptureSink> capture_;
    std::shared_ptr<platform::log::Sink> previousSink_;
    std::shared_ptr<CountingInterface> interface_;
    std::shared_ptr<RecordingDelegate> delegate_;
    std::shared_ptr<platform::xpc::Listener> listener_;
};

// Admits any live peer (its image is still checked at every message).
platform::xpc::PeerVerifier admitAnyPeer();

}  // namespace ulvex::e2e
