#pragma once

#include <chrono>
#include <string>

#include "platform/expected.h"

// Settings of the simulated Mac as a whole ("mac" record): whether System Integrity Protection
// is on (it is on a stock Mac) and how long the probes' waits take. A stock Mac waits as the real
// tools do; a Mac laid out for tests that are not about time may shorten every wait.
namespace ulvex::sim {

bool integrityProtectionOn(const std::string& root);
[[nodiscard]] Expected<void> setIntegrityProtection(const std::string& root, bool on);

// 1 for the real waits; less shortens them all in proportion.
double waitScale(const std::string& root);
[[nodiscard]] Expected<void> setWaitScale(const std::string& root, double scale);
inline constexpr double shortWaitScale = 0.01;

// A tool's own clock: seconds since it started, as the real tool would count them. sleepUntil
// waits (scaled) until that moment has come.
class ToolClock {
  public:
    explicit ToolClock(const std::string& root);
    void sleepUntil(double seconds) const;

  private:
    std::chrono::steady_clock::time_point start_;
    double scale_;
};

}  // namespace ulvex::sim
