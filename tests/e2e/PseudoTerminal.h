#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

// A pseudo-terminal for a child's standard streams: what a person at a terminal would see, and
// what they type.
namespace ulvex::e2e {

class PseudoTerminal {
  public:
    PseudoTerminal() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        const char* name = ::ptsname(master_);
        if (name != nullptr) path_ = name;
    }
    ~PseudoTerminal() {
        if (master_ >= 0) ::close(master_);
    }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    bool ready() const { return !path_.empty(); }
    // The terminal's device, for a child to open as a stream.
    const std::string& path() const { return path_; }
    void type(const std::string& text) const {
        if (::write(master_, text.data(), text.size()) < 0) return;
    }
    // Everything shown so far, waiting at most `quiet` for more once nothing is pending.
    std::string shown(std::chrono::milliseconds quiet = std::chrono::milliseconds(50)) const {
        std::string out;
        char buffer[4096];
        for (;;) {
            pollfd ready{master_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(quiet.count())) <= 0) break;
            ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }

  private:
    int master_ = -1;
    std::string path_;
};

}  // namespace ulvex::e2e
