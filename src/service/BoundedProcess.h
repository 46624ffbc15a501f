#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/scoped_override.h"

namespace ulvex::BoundedProcess {

// Result::code when the tool could not be started, and when its budget ran out (it was killed,
// or abandoned after it could not be).
inline constexpr std::int32_t couldNotStart = -1;
inline constexpr std::int32_t budgetRanOut = 124;

struct [[nodiscard]] Result {
    std::int32_t code = 0;  // exit status, couldNotStart or budgetRanOut
    std::string out;
    std::string err;
};

// Runs the tool at its macOS path with these arguments (no shell, no search path) and returns
// when it has ended, or been killed, or been abandoned after it could not be killed.
Result run(const std::string& path, const std::vector<std::string>& arguments,
           const std::optional<std::string>& stdinText, double timeout, double killGrace);

namespace testing {

// How run delivers SIGTERM and SIGKILL. A test swaps it to watch the signals or to swallow the
// kill, so that a child stands in for one wedged in the kernel.
using SignalSender =
    std::function<bool(platform::process::Child& child, platform::process::Signal signal)>;

// Installs the sender (empty: the real one) and returns the one it replaced.
SignalSender setSignalSender(SignalSender sender);

// The one seam every tool run of the helper passes: what run does in place of its own spawn and
// waits. A benchmark swaps in another runner to measure the helper with it; a test wraps ownRun
// to see each run and the budget it was given. Installs it (empty: run's own) and returns the
// one it replaced.
using Runner = std::function<Result(
    const std::string& path, const std::vector<std::string>& arguments,
    const std::optional<std::string>& stdinText, double timeout, double killGrace)>;
Runner setRunner(Runner runner);
// The runner for a scope: the one it replaced is back when the guard goes.
inline platform::ScopedOverride<Runner> scopedRunner(Runner runner) {
    return {setRunner, std::move(runner)};
}

// run's own spawn and waits, past the seam.
Result ownRun(const std::string& path, const std::vector<std::string>& arguments,
              const std::optional<std::string>& stdinText, double timeout, double killGrace);

}  // namespace testing

}  // namespace ulvex::BoundedProcess
