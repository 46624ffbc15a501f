#include "platform/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace ulvex::platform::dispatch {
namespace {

using namespace std::chrono_literals;

TEST(Dispatch, SerialQueueRunsOneAtATimeInOrder) {
    SerialQueue queue;
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    Group group;
    for (int i = 0; i < 200; ++i) {
        group.enter();
        queue.async([&, i] {
            if (running.fetch_add(1) != 0) overlapped = true;
            {
                std::lock_guard lock(mutex);
                order.push_back(i);
            }
            running.fetch_sub(1);
            group.leave();
        });
    }
    ASSERT_TRUE(group.waitFor(10s));
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(order[static_cast<size_t>(i)], i);
}

// Drains of an abandoned child block for ever; the global queue must still run other work.
TEST(Dispatch, BlockedTasksDoNotStarveTheGlobalQueue) {
    std::mutex mutex;
    std::condition_variable release;
    bool released = false;
    Group blocked;
    for (int i = 0; i < 64; ++i) {
        blocked.enter();
        async(Priority::Default, [&] {
            std::unique_lock lock(mutex);
            release.wait(lock, [&] { return released; });
            blocked.leave();
        });
    }
    Group other;
    other.enter();
    async(Priority::Default, [&] { other.leave(); });
    EXPECT_TRUE(other.waitFor(5s));
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    release.notify_all();
    EXPECT_TRUE(blocked.waitFor(5s));
}

TEST(Dispatch, AsyncAfterWaitsItsDelayAndGroupWaitTimesOut) {
    auto start = std::chrono::steady_clock::now();
    std::atomic<std::chrono::steady_clock::time_point> ranAt{};
    Group group;
    group.enter();
    asyncAfter(150ms, Priority::UserInitiated, [&] {
        ranAt = std::chrono::steady_clock::now();
        group.leave();
    });
    // A loaded machine may hold this thread past the delay; only then may the task be done.
    if (group.waitFor(20ms)) {
        EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    }
    ASSERT_TRUE(group.waitFor(5s));
    EXPECT_GE(ranAt.load() - start, 150ms);
}

}  // namespace
}  // namespace ulvex::platform::dispatch
