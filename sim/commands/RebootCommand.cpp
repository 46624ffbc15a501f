// ulvex-sim reboot ROOT: a restart of the simulated Mac. pf comes back as the system leaves it
// at start, "/var/run" is emptied and the boot time moves on. A launchd serving the Mac stops the
// helper before and loads the service again after, as a Mac's shutdown and boot do. Faults and
// the call log are the tests' own and stay.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "commands/CommandSupport.h"
#include "core/Registry.h"
#include "core/State.h"
#include "launchd/LaunchdRecord.h"
#include "pf/PfBoot.h"

namespace ulvex::sim {
namespace {

long long wallSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A fresh Mac booted a minute ago: files the tests date "before the boot" stay easy to make.
int initBootTime(const std::string& root) {
    if (auto done = writeBootTime(root, wallSeconds() - 60); !done) {
        std::cerr << "ulvex-sim init: " << done.error().message << "\n";
        return 1;
    }
    return 0;
}

const InitStepRegistration step(5, "boottime", initBootTime);

// Waits until the serving launchd's record says `down` (or it has ended), at most 15 s: the
// helper has launchd's grace of 5 s at the shutdown.
bool launchdReached(const std::string& root, pid_t launchd, bool down) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        auto record = readLaunchdRecord(root);
        if (!record || record->pid != launchd || !record->loaded || ::kill(launchd, 0) != 0)
            return true;
        if (record->down == down) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int rebootCommand(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        std::cerr << "usage: ulvex-sim reboot ROOT\n";
        return 2;
    }
    auto root = openRoot("reboot", args[0]);
    if (!root) return 1;
    auto launchd = servingLaunchd(*root);
    if (launchd && *launchd > 0) {
        if (::kill(*launchd, SIGUSR2) != 0 || !launchdReached(*root, *launchd, true)) {
            std::cerr << "ulvex-sim reboot: the launchd serving the Mac (pid " << *launchd
                      << ") did not shut the service down\n";
            return 1;
        }
    }
    // The new boot time is a whole second strictly after everything written before the
    // reboot; wait until the clock has passed it, so nothing written afterwards predates it.
    long long bootedAt = std::max(wallSeconds() + 1, readBootTime(*root).value_or(0) + 1);
    while (std::chrono::system_clock::now() <
           std::chrono::system_clock::time_point(std::chrono::seconds(bootedAt)))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    std::error_code ec;
    std::filesystem::path run = *root + "/var/run";
    if (std::filesystem::is_directory(std::filesystem::symlink_status(run))) {
        for (const auto& entry : std::filesystem::directory_iterator(run, ec))
            std::filesystem::remove_all(entry.path(), ec);  // never follows a link
    }
    if (ec) {
        std::cerr << "ulvex-sim reboot: cannot empty /var/run: " << ec.message() << "\n";
        return 1;
    }
    if (auto done = pf::resetToBootState(*root); !done) {
        std::cerr << "ulvex-sim reboot: " << done.error().message << "\n";
        return 1;
    }
    if (auto done = writeBootTime(*root, bootedAt); !done) {
        std::cerr << "ulvex-sim reboot: " << done.error().message << "\n";
        return 1;
    }
    // Booted: the service is loaded again before the reboot returns.
    if (launchd && *launchd > 0 && !launchdReached(*root, *launchd, false)) {
        std::cerr << "ulvex-sim reboot: the launchd serving the Mac (pid " << *launchd
                  << ") did not load the service again\n";
        return 1;
    }
    return 0;
}

const CommandRegistration command("reboot", "reboot ROOT                a restart of the Mac",
                                  rebootCommand);

}  // namespace
}  // namespace ulvex::sim
