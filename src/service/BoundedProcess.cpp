#include "service/BoundedProcess.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <utility>

#include "platform/ignore_failure.h"
#include "platform/unicode.h"

namespace ulvex::BoundedProcess {
namespace {

namespace process = platform::process;
using Clock = std::chrono::steady_clock;

// How long the output pipes may still take to reach their end once the child has been reaped.
constexpr auto drainWait = std::chrono::seconds(5);

std::mutex senderMutex;
testing::SignalSender& installedSender() {
    static testing::SignalSender sender;
    return sender;
}

testing::Runner& installedRunner() {
    static testing::Runner runner;
    return runner;
}

bool sendSignal(process::Child& child, process::Signal signal) {
    testing::SignalSender sender;
    {
        std::lock_guard lock(senderMutex);
        sender = installedSender();
    }
    if (sender) return sender(child, signal);
    return child.sendSignal(signal);
}

// A budget of NaN or below zero is already spent; one beyond any clock is capped.
Clock::time_point after(double seconds) {
    auto now = Clock::now();
    if (!(seconds > 0)) return now;
    constexpr double longest = 100.0 * 365 * 24 * 3600;
    auto span = std::chrono::duration<double>(std::min(seconds, longest));
    return now + std::chrono::duration_cast<Clock::duration>(span);
}

std::string wholeSeconds(double seconds) {
    if (std::isnan(seconds)) return "0";
    double whole = std::trunc(seconds);
    if (whole >= 9.2e18) return "9223372036854775807";
    if (whole <= -9.2e18) return "-9223372036854775808";
    return std::to_string(static_cast<long long>(whole));
}

// A tool's words are never dropped for a stray byte: what is not UTF-8 reads as U+FFFD.
std::string decoded(std::string bytes) {
    if (platform::unicode::isWellFormed(bytes)) return bytes;
    return platform::unicode::decodedWithReplacement(bytes);
}

}  // namespace

namespace testing {

SignalSender setSignalSender(SignalSender sender) {
    std::lock_guard lock(senderMutex);
    return std::exchange(installedSender(), std::move(sender));
}

Runner setRunner(Runner runner) {
    std::lock_guard lock(senderMutex);
    return std::exchange(installedRunner(), std::move(runner));
}

}  // namespace testing

Result run(const std::string& path, const std::vector<std::string>& arguments,
           const std::optional<std::string>& stdinText, double timeout, double killGrace) {
    testing::Runner substitute;
    {
        std::lock_guard lock(senderMutex);
        substitute = installedRunner();
    }
    if (substitute) return substitute(path, arguments, stdinText, timeout, killGrace);
    return testing::ownRun(path, arguments, stdinText, timeout, killGrace);
}

Result testing::ownRun(const std::string& path, const std::vector<std::string>& arguments,
                       const std::optional<std::string>& stdinText, double timeout,
                       double killGrace) {
    auto spawned = process::spawn(process::SpawnOptions{path, arguments, stdinText, true});
    if (!spawned) {
        return Result{couldNotStart, "", "spawn failed: " + spawned.error().message};
    }
    auto& child = *spawned;

    // Each wait reads both output pipes as well, on this thread: a child that fills one never
    // blocks, and no other thread is woken. The pidfd ends each wait the moment the child ends;
    // the deadlines are the budget's.
    const bool timedOut = !child.waitUntil(after(timeout)) && child.isRunning();
    if (timedOut) {
        sendSignal(child, process::Signal::terminate);
        child.waitUntil(after(killGrace));
        if (child.isRunning()) sendSignal(child, process::Signal::kill);
    }
    child.waitUntil(after(killGrace));
    const bool stillRunning = child.isRunning();

    std::optional<process::Termination> termination;
    if (!stillRunning) {
        termination = child.reap();
        // A descendant may still hold a pipe open; what has not reached end of file by then
        // is left empty (and the pipe is read to its end in the background).
        child.drainUntil(Clock::now() + drainWait);
    } else {
        // Wedged: the reaper collects it if it ever ends; its pipes are read in the background.
        child.abandon();
    }

    std::string out = child.capturedStdout().value_or("");
    std::string err = child.capturedStderr().value_or("");

    if (timedOut) {
        std::string message = "timed out after " + wholeSeconds(timeout) + "s and ";
        message += stillRunning ? "could NOT be killed — the child is wedged in the kernel and "
                                  "was abandoned"
                                : "was killed";
        return Result{budgetRanOut, decoded(std::move(out)), std::move(message)};
    }
    // Ended on its own: the exit status, or the number of the signal that ended it.
    std::int32_t code = 1;  // the status was lost to another reaper: never report success
    if (termination) {
        if (auto* exited = std::get_if<process::Exited>(&*termination)) {
            code = exited->status;
        } else {
            code = std::get<process::Signaled>(*termination).signal;
        }
    }
    return Result{code, decoded(std::move(out)), decoded(std::move(err))};
}

}  // namespace ulvex::BoundedProcess
