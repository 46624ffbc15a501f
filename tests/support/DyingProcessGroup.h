#pragma once

#include <sys/types.h>

// A process group whose members die with the test process that owns it. Its leader is a small
// watcher (forked, never exec'd, holding nothing of the test but a pipe) that kills the whole
// group once the pipe's far end closes: when this object goes, and when the test process ends
// in any way, SIGKILL included. Start a child in it with setpgid(0, id()) or
// POSIX_SPAWN_SETPGROUP; its children stay in it, so a helper started by a launchd of the group
// and the tools that helper runs go too.
namespace ulvex::testing {

class DyingProcessGroup {
  public:
    DyingProcessGroup();
    ~DyingProcessGroup();  // kills every member, then reaps the watcher
    DyingProcessGroup(const DyingProcessGroup&) = delete;
    DyingProcessGroup& operator=(const DyingProcessGroup&) = delete;

    // The group's id; 0 (a child stays in the test's own group) when none could be made.
    pid_t id() const { return watcher_ > 0 ? watcher_ : 0; }

  private:
    pid_t watcher_ = -1;
    int keepAlive_ = -1;
};

}  // namespace ulvex::testing
