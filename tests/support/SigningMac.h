#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/PrivateTree.h"

namespace ulvex::testing {

// A fresh simulated Mac made by `ulvex-sim init` as TREE/root in a private tree (support/
// PrivateTree.h: only root may enter it), with the system root pointed at it; removed again when
// destroyed. What a test puts beside the Mac, outside its system root, goes in TREE.
class SigningMac {
  public:
    SigningMac();
    ~SigningMac();
    SigningMac(const SigningMac&) = delete;
    SigningMac& operator=(const SigningMac&) = delete;

    // Empty when init failed (the reason is in error()).
    const std::string& root() const { return root_; }
    const std::string& error() const { return error_; }
    // Lets the tests' other accounts reach the Mac's programs.
    bool admitSecondAccounts();

    // Copies the test program ulvex-test-PROGRAM to ROOT/Applications/AS and returns that path.
    std::string install(const std::string& program, const std::string& as) const;
    // `ulvex-sim sign ROOT EXE ARGS...`; its exit status.
    int sign(const std::string& executable, const std::vector<std::string>& arguments = {}) const;

  private:
    std::unique_ptr<PrivateTree> tree_;
    std::string root_;
    std::string error_;
};

// Runs a program (absolute host path) with these arguments and waits; its exit status, or -1.
int runToCompletion(const std::string& path, const std::vector<std::string>& arguments);

}  // namespace ulvex::testing
