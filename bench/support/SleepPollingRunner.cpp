#include "support/SleepPollingRunner.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/dispatch.h"
#include "platform/ignore_failure.h"
#include "platform/process.h"

namespace ulvex::bench {
namespace {

namespace process = platform::process;
namespace dispatch = platform::dispatch;
using Clock = std::chrono::steady_clock;

struct Buffers {
    std::mutex lock;
    std::string out, err;
};

void pollUntilGone(process::Child& child, Clock::time_point deadline) {
    while (child.isRunning() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

Clock::time_point after(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(seconds > 0 ? seconds : 0));
}

void drain(process::PipeEnd pipe, std::shared_ptr<Buffers> buffers, std::string Buffers::*field,
           dispatch::Group group) {
    group.enter();
    auto shared = std::make_shared<process::PipeEnd>(std::move(pipe));
    dispatch::async(dispatch::Priority::Default, [shared, buffers, field, group]() mutable {
        auto bytes = shared->readToEnd();
        if (bytes) {
            std::lock_guard lock(buffers->lock);
            (*buffers).*field = std::move(*bytes);
        }
        group.leave();
    });
}

}  // namespace

BoundedProcess::Result sleepPollingRun(const std::string& path,
                                       const std::vector<std::string>& arguments,
                                       const std::optional<std::string>& stdinText, double timeout,
                                       double killGrace) {
    auto spawned = process::spawn(process::SpawnOptions{path, arguments, stdinText, true});
    if (!spawned)
        return {BoundedProcess::couldNotStart, "", "spawn failed: " + spawned.error().message};
    auto& child = *spawned;
    auto buffers = std::make_shared<Buffers>();
    dispatch::Group group;
    drain(child.takeStdout(), buffers, &Buffers::out, group);
    drain(child.takeStderr(), buffers, &Buffers::err, group);

    pollUntilGone(child, after(timeout));
    bool timedOut = child.isRunning();
    if (timedOut) {
        platform::ignoreFailure(child.sendSignal(process::Signal::terminate),
                                "a signal not delivered shows as the child still running");
        pollUntilGone(child, after(killGrace));
        if (child.isRunning())
            platform::ignoreFailure(child.sendSignal(process::Signal::kill),
                                    "a child that cannot be killed is abandoned below");
    }
    pollUntilGone(child, after(killGrace));
    bool stillRunning = child.isRunning();
    std::int32_t code = 1;
    if (!stillRunning) {
        if (auto termination = child.reap()) {
            if (auto* exited = std::get_if<process::Exited>(&*termination)) {
                code = exited->status;
            } else {
                code = std::get<process::Signaled>(*termination).signal;
            }
        }
        // The old runner went on after its drain wait whatever it found: so does the reference.
        static_cast<void>(group.waitFor(std::chrono::seconds(5)));
    } else {
        child.abandon();
    }
    std::lock_guard lock(buffers->lock);
    if (timedOut) return {BoundedProcess::budgetRanOut, buffers->out, "timed out"};
    return {code, buffers->out, buffers->err};
}

}  // namespace ulvex::bench
