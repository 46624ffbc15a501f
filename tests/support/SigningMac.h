#pragma once

#include <string>
#include <vector>

namespace ulvex::testing {

// A fresh simulated Mac made by `ulvex-sim init` in a temporary directory, with the system root
// pointed at it; removed again when destroyed.
class SigningMac {
  public:
    SigningMac();
    ~SigningMac();
    SigningMac(const SigningMac&) = delete;
    SigningMac& operator=(const SigningMac&) = delete;

    // Empty when init failed (the reason is in error()).
    const std::string& root() const { return root_; }
    const std::string& error() const { return error_; }

    // Copies the test program ulvex-test-PROGRAM to ROOT/Applications/AS and returns that path.
    std::string install(const std::string& program, const std::string& as) const;
    // `ulvex-sim sign ROOT EXE ARGS...`; its exit status.
    int sign(const std::string& executable, const std::vector<std::string>& arguments = {}) const;

  private:
    std::string root_;
    std::string error_;
};

// Runs a program (absolute host path) with these arguments and waits; its exit status, or -1.
int runToCompletion(const std::string& path, const std::vector<std::string>& arguments);

}  // namespace ulvex::testing
