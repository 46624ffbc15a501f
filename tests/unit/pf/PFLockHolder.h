#pragma once

#include <chrono>
#include <future>
#include <thread>

#include "pf/PFLock.h"

namespace ulvex::testing {

// Another pf operation that is wedged: holds the pf lock on a thread of its own from
// construction (which returns once it is held) until destruction.
class PFLockHolder {
  public:
    PFLockHolder() {
        std::promise<void> holding;
        auto held = holding.get_future();
        thread_ = std::thread([this, holding = std::move(holding)]() mutable {
            auto took = pf::withPFLock([&] {
                holding.set_value();
                release_.get_future().wait_for(std::chrono::seconds(60));
                return true;
            });
            EXPECT_TRUE(took) << "the holder took the lock";
        });
        held.wait();
    }
    ~PFLockHolder() {
        release_.set_value();
        thread_.join();
    }
    PFLockHolder(const PFLockHolder&) = delete;
    PFLockHolder& operator=(const PFLockHolder&) = delete;

  private:
    std::promise<void> release_;
    std::thread thread_;
};

}  // namespace ulvex::testing
