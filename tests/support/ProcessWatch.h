#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace ulvex::testing {

// True once the process has left the process table (reaped), within the given time.
inline bool processGone(int pid, std::chrono::seconds within) {
    auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
        if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace ulvex::testing
