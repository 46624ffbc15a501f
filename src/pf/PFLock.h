#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "pf/Notes.h"
#include "platform/expected.h"
#include "platform/scoped_override.h"
#include "service/UlvexHelperConstants.h"

// Asks nothing of pf: the process-wide lock that every change of pf's state in the helper runs
// under, so that no two of them interleave.
namespace ulvex::pf {

// Why a body did not run: the lock stayed taken for the whole budget.
struct PFLockBusy {
    double waitedSeconds;

    // What the caller logs (category "HardKill").
    service::LogLine line() const;
};

namespace detail {
// The one process-wide pf lock; not re-entrant. False when it could not be taken within the
// budget; logs nothing.
[[nodiscard]] bool acquirePFLock(double budgetSeconds);
void releasePFLock();
// pfLockAcquisitionBudget, unless a test shortened it.
double pfLockBudget();
}  // namespace detail

namespace testing {
// How long withPFLock waits for the lock, so that a test of the busy path need not wait 20 s.
// Returns the budget it replaced.
double setPFLockBudget(double seconds);
// The budget for a scope: the one it replaced is back when the guard goes.
inline platform::ScopedOverride<double> scopedPFLockBudget(double seconds) {
    return {setPFLockBudget, seconds};
}
}  // namespace testing

// Runs body on the calling thread while holding the pf lock, waiting at most
// pfLockAcquisitionBudget for it. The error when the lock was not obtained (the body did not
// run). A body must never call withPFLock again: it would wait out the budget and fail.
template <typename Body>
auto withPFLock(Body&& body) -> Expected<std::invoke_result_t<Body&>, PFLockBusy> {
    using T = std::invoke_result_t<Body&>;
    static_assert(!std::is_void_v<T>, "a pf lock body returns a value");
    const double budget = detail::pfLockBudget();
    if (!detail::acquirePFLock(budget)) return failWith(PFLockBusy{budget});
    struct Release {
        ~Release() { detail::releasePFLock(); }
    } release;
    return body();
}

}  // namespace ulvex::pf
