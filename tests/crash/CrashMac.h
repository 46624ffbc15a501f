#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ToolRuns.h"
#include "e2e/E2ESupport.h"

// A fresh simulated Mac for one crash point: a signed ulvexctl, the on-demand starter, files of
// its users that nothing but the uninstall's own paths may take away, and what it looked like
// when it booted. Every method may run on any thread (one Mac, one thread).
namespace ulvex::crash {

// A client started without waiting for it.
struct Request {
    pid_t pid = -1;
    std::string outPath;
};

class CrashMac {
  public:
    CrashMac();
    ~CrashMac();
    CrashMac(const CrashMac&) = delete;
    CrashMac& operator=(const CrashMac&) = delete;

    bool ready() const { return ready_; }
    const testing::SimulatedMac& mac() const { return mac_; }

    // launchd holding the service socket; with runAtLoad the helper starts at once.
    void startDaemon(bool runAtLoad = false);
    void stopDaemon();
    e2e::Daemon* daemon() { return daemon_.get(); }
    // Everything every launchd of this Mac logged, the helpers' lines among it.
    std::string launchdLog() const;

    e2e::CtlResult ctl(const std::vector<std::string>& arguments) const;
    Request startRequest(const std::vector<std::string>& arguments) const;
    // The client's output once it has ended, or absent when it still runs after the timeout
    // (it is then killed).
    std::optional<std::string> finishRequest(Request& request,
                                             std::chrono::milliseconds timeout) const;

    // Waits until no tool of this Mac has run for a while: what an operation does after its
    // reply (the DHCP nudge, the bootout) has happened too.
    bool waitUntilQuiet(std::chrono::milliseconds timeout) const;
    // The arguments of the call of this tool the call log shows begun and not ended (a fault
    // holds it), or absent.
    std::optional<std::vector<std::string>> held(const std::string& tool) const;
    // SIGKILL for the helper, and for the tool run it left behind (so that run never does its
    // work); false when there was no helper.
    bool killHelper(const std::string& heldTool);

    // What pf and the helper's records hold.
    std::vector<std::string> pfReferences() const;
    std::vector<std::string> recordedTokens() const;
    bool exists(const std::string& macPath) const;
    bool catchAllLoaded() const;
    bool pfEnabled() const;
    bool online() const;
    std::string mainRuleset() const;
    const std::string& bootRuleset() const { return bootRuleset_; }

    // Every file and directory a user or the system owns, by macOS path: the simulated Mac's own
    // machine state, /var/run and the helper's records are not among them.
    std::set<std::string> userFiles() const;

  private:
    testing::SimulatedMac mac_;
    std::string ctl_;
    std::string bootRuleset_;
    std::unique_ptr<e2e::Daemon> daemon_;
    bool ready_ = false;
};

}  // namespace ulvex::crash
