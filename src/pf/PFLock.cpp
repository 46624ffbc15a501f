#include "pf/PFLock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ulvex::pf {

service::LogLine PFLockBusy::line() const {
    return noteError("pf lock unavailable after %{public}fs — another pf operation is wedged",
                     waitedSeconds);
}

}  // namespace ulvex::pf

namespace ulvex::pf::detail {
namespace {

// A flag under a mutex rather than a timed mutex: a second acquisition by the holding thread
// must wait out the budget and fail, not be undefined behaviour.
struct PFLock {
    std::mutex mutex;
    std::condition_variable released;
    bool held = false;
};

std::atomic<double> budget{UlvexHelperConstants::pfLockAcquisitionBudget};

PFLock& pfLock() {
    static PFLock* lock = new PFLock;  // lives until the process ends
    return *lock;
}

}  // namespace

bool acquirePFLock(double budgetSeconds) {
    auto& lock = pfLock();
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(budgetSeconds));
    std::unique_lock guard(lock.mutex);
    if (!lock.released.wait_until(guard, deadline, [&] { return !lock.held; })) return false;
    lock.held = true;
    return true;
}

double pfLockBudget() {
    return budget.load();
}

void releasePFLock() {
    auto& lock = pfLock();
    {
        std::lock_guard guard(lock.mutex);
        lock.held = false;
    }
    lock.released.notify_one();
}

}  // namespace ulvex::pf::detail

namespace ulvex::pf::testing {

double setPFLockBudget(double seconds) {
    return detail::budget.exchange(seconds);
}

}  // namespace ulvex::pf::testing
