#include "service/SingleFlight.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ulvex::service {
namespace {

using namespace std::chrono_literals;

// Readings numbered from 1; the first is held until released (and then fails when asked to).
class HeldReadings {
  public:
    int read() {
        std::unique_lock lock(mutex_);
        const int number = ++started_;
        changed_.notify_all();
        if (number == 1) {
            changed_.wait(lock, [this] { return released_; });
            if (failFirst_) throw std::runtime_error("first reading failed");
        }
        return number;
    }
    void waitForFirst() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return started_ >= 1; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    int started() {
        std::lock_guard lock(mutex_);
        return started_;
    }
    bool failFirst_ = false;

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int started_ = 0;
    bool released_ = false;
};

// The first caller starts the held reading; `late` callers arrive while it is under way.
struct Round {
    int first = 0;
    bool firstFailed = false;
    std::vector<int> late;
};
Round run(HeldReadings& readings, int late) {
    SingleFlight<int> flight([&] { return readings.read(); });
    Round round;
    round.late.assign(late, 0);
    std::thread early([&] {
        try {
            round.first = flight.get();
        } catch (const std::runtime_error&) {
            round.firstFailed = true;
        }
    });
    readings.waitForFirst();
    std::vector<std::thread> others;
    for (int i = 0; i < late; ++i)
        others.emplace_back([&, i] { round.late[i] = flight.get(); });
    std::this_thread::sleep_for(200ms);  // they are waiting on the reading under way
    readings.release();
    early.join();
    for (auto& other : others)
        other.join();
    return round;
}

TEST(SingleFlight, CallersArrivingDuringAReadingShareTheNextOneNeverThatOne) {
    HeldReadings readings;
    auto round = run(readings, 4);
    EXPECT_EQ(round.first, 1);
    EXPECT_EQ(round.late, (std::vector<int>{2, 2, 2, 2}));
    EXPECT_EQ(readings.started(), 2);
}

TEST(SingleFlight, AFailedReadingReachesItsCallerAndTheWaitersReadAgain) {
    HeldReadings readings;
    readings.failFirst_ = true;
    auto round = run(readings, 3);
    EXPECT_TRUE(round.firstFailed);
    EXPECT_EQ(round.late, (std::vector<int>{2, 2, 2}));
    EXPECT_EQ(readings.started(), 2);
}

}  // namespace
}  // namespace ulvex::service
