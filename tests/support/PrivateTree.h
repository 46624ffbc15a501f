#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

// A directory of one test process's own under the temporary directory, for what must not be
// within reach of other accounts: the simulated Macs, whose stand-in clients are set-group-ID to
// the client group and would hand that group to anyone who can run them.
//
//   PrivateTree tree("mac");                        // TMP/ulvex-fixture-mac-XXXXXX, root only
//   tree.admit(Reach::secondAccounts);              // uid 501 and 502 of the tests may enter
//
// It is removed when the object goes away. A test process that was killed cannot remove its
// trees: each new tree first removes those whose creator has gone (its lock is free), with
// whatever still runs from them.
namespace ulvex::testing {

// The tests' other accounts (uid 501, 502) run with staff (gid 20) as their group and this one
// as their one supplementary group: a group no account of this machine has (no entry in the
// group database), so that a tree open to it is open to them alone — staff's gid is a group of
// its own on Linux, which a developer's account may well be in. The installed client they start,
// whose effective group is the client group, passes such a tree too.
gid_t secondAccountGroup();

enum class Reach {
    rootOnly,        // 0700
    secondAccounts,  // root-owned, 0710, group secondAccountGroup(): they may pass, not list
};

class PrivateTree {
  public:
    explicit PrivateTree(const std::string& stem, Reach reach = Reach::rootOnly);
    ~PrivateTree();
    PrivateTree(const PrivateTree&) = delete;
    PrivateTree& operator=(const PrivateTree&) = delete;

    // Empty when it could not be made (error() says why).
    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }
    bool admit(Reach reach);

    // The descriptor of the creator's lock; it is close-on-exec. A program that execs itself
    // (the benchmarks' installed copies) clears that to keep the tree while it runs.
    int lockDescriptor() const { return lock_; }
    // Takes over a tree whose lock this process already holds (inherited across exec).
    PrivateTree(std::string path, int lockDescriptor);

  private:
    std::string path_;
    std::string error_;
    int lock_ = -1;
};

// A tree made platform::paths' system root, for code under test in this process; null (with a
// test failure saying why) when it cannot be.
std::unique_ptr<PrivateTree> privateSystemRoot(const std::string& stem);

// Where fixture trees go: the temporary directory (TMPDIR) when set-group-ID programs take
// effect there, /var/tmp otherwise.
std::string fixtureTemporaryDirectory();

// Removes the trees under `directory` whose creator has gone, first killing every process whose
// command line names one of them (a launchd, a helper, a tool a fault holds). What a test
// process still running holds is left alone, whoever made it.
void removeStaleTrees(const std::string& directory);

// The processes (this one aside) whose command line names something inside `directory`.
std::vector<pid_t> processesNaming(const std::string& directory);

// Writes `content` to a file that must not exist yet: a name planted in its place, a link
// included, fails it instead of being followed. False (errno set) when it was not written whole.
bool writeNewFile(const std::string& path, std::string_view content, mode_t mode = 0600);

// The prefix of every tree's name.
inline constexpr const char* privateTreePrefix = "ulvex-fixture-";

}  // namespace ulvex::testing
