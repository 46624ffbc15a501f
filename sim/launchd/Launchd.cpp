// The simulated Mac's on-demand starter: holds the helper's service socket, starts the helper
// when a client connects and none runs, and hands it the socket (LISTEN_FDS, descriptor 3);
// `launchctl bootout` unloads the service (the "launchd" record says where to find it), and
// `ulvex-sim reboot` restarts it (SIGUSR2) as a Mac's shutdown and boot do. Also the
// init step that lays out the helper's install path and launchd property list.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "commands/CommandSupport.h"
#include "core/Registry.h"
#include "core/State.h"
#include "launchd/LaunchdRecord.h"
#include "platform/xpc.h"
#include "service/UlvexHelperConstants.h"

namespace ulvex::sim {
namespace {

namespace C = UlvexHelperConstants;

std::string propertyList() {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Label</key>
	<string>)" +
           C::machServiceName +
           R"(</string>
	<key>ProgramArguments</key>
	<array>
		<string>)" +
           C::helperBundlePath +
           R"(/Contents/MacOS/ULVEX Helper</string>
	</array>
	<key>MachServices</key>
	<dict>
		<key>)" +
           C::machServiceName +
           R"(</key>
		<true/>
	</dict>
	<key>UserName</key>
	<string>root</string>
</dict>
</plist>
)";
}

// A root-owned 0755 directory, as the installer leaves it.
bool rootDirectory(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) {
        std::cerr << "ulvex-sim init: cannot create " << path << ": " << ec.message() << "\n";
        return false;
    }
    if (::geteuid() == 0 && ::lchown(path.c_str(), 0, 0) != 0) {
        std::cerr << "ulvex-sim init: cannot chown " << path << ": " << std::strerror(errno)
                  << "\n";
        return false;
    }
    if (::chmod(path.c_str(), 0755) != 0) {
        std::cerr << "ulvex-sim init: cannot chmod " << path << ": " << std::strerror(errno)
                  << "\n";
        return false;
    }
    return true;
}

int layOutHelper(const std::string& root) {
    const std::string& bundle = C::helperBundlePath;
    const auto parentOf = [](const std::string& path) {
        return std::filesystem::path(path).parent_path().string();
    };
    for (const std::string& dir :
         {std::string("/Library"), parentOf(C::installDirectory), C::installDirectory, bundle,
          bundle + "/Contents", bundle + "/Contents/MacOS", parentOf(C::daemonPlistPath),
          std::string("/var/run")}) {
        if (!rootDirectory(root + dir)) return 1;
    }
    std::string plist = root + C::daemonPlistPath;
    std::ofstream out(plist, std::ios::trunc);
    out << propertyList();
    out.close();
    if (!out || ::chmod(plist.c_str(), 0644) != 0) {
        std::cerr << "ulvex-sim init: cannot write " << plist << "\n";
        return 1;
    }
    return 0;
}

const InitStepRegistration helperLayout(30, "helper", layOutHelper);

// ---- ulvex-sim launchd ----

volatile sig_atomic_t stopRequested = 0;
volatile sig_atomic_t bootoutRequested = 0;
volatile sig_atomic_t rebootRequested = 0;

void requestStop(int) {
    stopRequested = 1;
}

void requestBootout(int) {
    bootoutRequested = 1;
}

void requestReboot(int) {
    rebootRequested = 1;
}

// A record not written leaves the Mac's tools reading the previous one: said on standard error.
void recordLaunchd(const std::string& root, const LaunchdRecord& record) {
    if (auto done = writeLaunchdRecord(root, record); !done)
        std::cerr << "ulvex-sim launchd: could not write the launchd record: "
                  << done.error().message << "\n";
}

bool ending() {
    return stopRequested || bootoutRequested;
}

void reportEnd(int status) {
    if (WIFEXITED(status)) {
        std::cerr << "ulvex-sim launchd: helper exited with status " << WEXITSTATUS(status) << "\n";
    } else if (WIFSIGNALED(status)) {
        std::cerr << "ulvex-sim launchd: helper killed by signal " << WTERMSIG(status) << "\n";
    }
}

// Waits for the helper at most `timeout`, waking for signals; true once it has been reaped.
bool reaped(pid_t helper, int pidfd, std::chrono::milliseconds timeout) {
    pollfd wait{pidfd, POLLIN, 0};
    if (pidfd >= 0 && ::poll(&wait, 1, static_cast<int>(timeout.count())) <= 0) return false;
    int status = 0;
    pid_t done = ::waitpid(helper, &status, pidfd >= 0 ? WNOHANG : 0);
    if (done != helper) return false;
    reportEnd(status);
    return true;
}

// SIGTERM, and SIGKILL after launchd's grace of 5 s.
void stopHelper(pid_t& helper, int& pidfd) {
    if (helper <= 0) return;
    ::kill(helper, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline)
        ended = reaped(helper, pidfd, std::chrono::milliseconds(100));
    if (!ended) {
        ::kill(helper, SIGKILL);
        int status = 0;
        ::waitpid(helper, &status, 0);
        reportEnd(status);
    }
    if (pidfd >= 0) ::close(pidfd);
    helper = -1;
    pidfd = -1;
}

int usage() {
    std::cerr << "usage: ulvex-sim launchd ROOT [--run-at-load] -- HELPER [ARG...]\n";
    return 2;
}

pid_t startHelper(int listenFd, const std::vector<std::string>& command) {
    pid_t child = ::fork();
    if (child != 0) return child;
    // In the child: the socket becomes descriptor 3, the only one it inherits beyond stdio.
    if (listenFd != 3) {
        if (::dup2(listenFd, 3) < 0) ::_exit(127);
    } else {
        ::fcntl(3, F_SETFD, 0);
    }
    std::string pid = std::to_string(::getpid());
    ::setenv("LISTEN_FDS", "1", 1);
    ::setenv("LISTEN_PID", pid.c_str(), 1);
    ::setenv("LISTEN_FDNAMES", C::machServiceName.c_str(), 1);
    std::vector<char*> argv;
    for (const auto& arg : command)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    std::cerr << "ulvex-sim launchd: cannot exec " << command[0] << ": " << std::strerror(errno)
              << "\n";
    ::_exit(127);
}

// The service socket, a fresh one in place of whatever lay there; -1 (said why) when it cannot be.
int listenOn(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        std::cerr << "ulvex-sim launchd: socket path too long: " << path << "\n";
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::chmod(path.c_str(), 0666) != 0 || ::listen(fd, 128) != 0) {
        std::cerr << "ulvex-sim launchd: cannot listen on " << path << ": " << std::strerror(errno)
                  << "\n";
        if (fd >= 0) ::close(fd);
        return -1;
    }
    std::cerr << "ulvex-sim launchd: " << C::machServiceName << " on " << path << "\n";
    return fd;
}

// A reboot of the Mac (`ulvex-sim reboot`) while serving: the helper is stopped and the socket
// goes, as at a shutdown; once the reboot has moved the boot time on, the service is loaded again
// from its property list, as at boot. -1 when it is not (no property list left, or launchd was
// told to end meanwhile).
int rebootService(const std::string& root, const std::string& path, int fd, pid_t& helper,
                  int& helperFd) {
    std::cerr << "ulvex-sim launchd: the Mac restarts — stopping " << C::machServiceName << "\n";
    stopHelper(helper, helperFd);
    ::close(fd);
    ::unlink(path.c_str());
    const auto bootedBefore = readBootTime(root);
    recordLaunchd(root, {C::machServiceName, ::getpid(), true, true});
    // The reboot waits for this record, then does its work, and moves the boot time on last.
    while (!ending() && readBootTime(root) == bootedBefore)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (ending()) return -1;
    const std::string plist = root + C::daemonPlistPath;
    if (!std::filesystem::exists(plist)) {
        std::cerr << "ulvex-sim launchd: not loaded at boot: no " << C::daemonPlistPath << "\n";
        return -1;
    }
    int fresh = listenOn(path);
    if (fresh >= 0) recordLaunchd(root, {C::machServiceName, ::getpid(), true, false});
    return fresh;
}

int runLaunchd(const std::vector<std::string>& args) {
    if (args.empty()) return usage();
    bool runAtLoad = false;
    std::vector<std::string> command;
    std::size_t i = 1;
    for (; i < args.size() && args[i] != "--"; ++i) {
        if (args[i] == "--run-at-load") {
            runAtLoad = true;
        } else {
            return usage();
        }
    }
    if (i >= args.size()) return usage();
    command.assign(args.begin() + static_cast<long>(i) + 1, args.end());
    if (command.empty()) return usage();
    std::error_code ec;
    command[0] = std::filesystem::absolute(command[0], ec).string();
    auto opened = openRoot("launchd", args[0]);
    if (!opened) return 1;
    const std::string root = *opened;

    // Before anything is touched: the socket may be another launchd's.
    auto taken = takeServingLock(root);
    if (!taken) {
        std::cerr << "ulvex-sim launchd: " << taken.error().message << "\n";
        return 1;
    }
    const ServingLock serving = *taken;
    if (serving.fd < 0) {
        std::cerr << "ulvex-sim launchd: " << root << " is served already by ulvex-sim launchd";
        if (serving.holder > 0) std::cerr << " (pid " << serving.holder << ")";
        std::cerr << "; stop that one first\n";
        return 1;
    }

    struct sigaction action {};
    action.sa_handler = requestStop;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    action.sa_handler = requestBootout;
    ::sigaction(SIGUSR1, &action, nullptr);
    action.sa_handler = requestReboot;
    ::sigaction(SIGUSR2, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    std::string path = root + platform::xpc::Listener::socketPath(C::machServiceName);
    int fd = listenOn(path);
    if (fd < 0) return 1;
    if (auto done = writeLaunchdRecord(root, {C::machServiceName, ::getpid(), true, false});
        !done) {
        std::cerr << "ulvex-sim launchd: " << done.error().message << "\n";
        ::close(fd);
        ::unlink(path.c_str());
        return 1;
    }
    pid_t helper = -1;
    int helperFd = -1;  // a pidfd: the wait wakes for the helper's end and for signals alike
    bool atLoad = runAtLoad;
    auto lastStart = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    while (!ending()) {
        if (rebootRequested) {
            rebootRequested = 0;
            fd = rebootService(root, path, fd, helper, helperFd);
            if (fd < 0) break;
            atLoad = runAtLoad;
            continue;
        }
        if (helper < 0) {
            bool start = atLoad;
            if (!start) {
                pollfd wait{fd, POLLIN, 0};
                int n = ::poll(&wait, 1, 200);
                start = n > 0 && (wait.revents & POLLIN) != 0;
            }
            atLoad = false;
            if (!start || ending() || rebootRequested) continue;
            // A helper that exits at once with a client waiting is not restarted in a tight loop.
            auto since = std::chrono::steady_clock::now() - lastStart;
            if (since < std::chrono::milliseconds(200))
                std::this_thread::sleep_for(std::chrono::milliseconds(200) - since);
            lastStart = std::chrono::steady_clock::now();
            helper = startHelper(fd, command);
            if (helper < 0) {
                std::cerr << "ulvex-sim launchd: fork: " << std::strerror(errno) << "\n";
                continue;
            }
            helperFd = static_cast<int>(::syscall(SYS_pidfd_open, helper, 0));
            std::cerr << "ulvex-sim launchd: started " << command[0] << " (pid " << helper << ")\n";
            continue;
        }
        if (!reaped(helper, helperFd, std::chrono::milliseconds(200))) continue;
        if (helperFd >= 0) ::close(helperFd);
        helper = -1;
        helperFd = -1;
    }
    stopHelper(helper, helperFd);
    if (fd >= 0) {
        ::close(fd);
        ::unlink(path.c_str());
    }
    recordLaunchd(root, {C::machServiceName, ::getpid(), false, false});
    if (bootoutRequested) {
        std::cerr << "ulvex-sim launchd: system/" << C::machServiceName
                  << " booted out — service unloaded, socket removed\n";
    }
    ::close(serving.fd);
    return 0;
}

const CommandRegistration launchdCommand(
    "launchd", "launchd ROOT [--run-at-load] -- HELPER [ARG...]   start the helper on demand",
    runLaunchd);

}  // namespace
}  // namespace ulvex::sim
