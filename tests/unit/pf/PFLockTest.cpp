#include "pf/PFLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/log.h"

namespace ulvex {
namespace {

TEST(PFLock, RunsTheBodyAndReturnsItsValue) {
    EXPECT_EQ(pf::withPFLock([] { return 7; }).value(), 7);
    // Released afterwards: the next user gets in at once.
    EXPECT_EQ(pf::withPFLock([] { return std::string("again"); }).value(), "again");
}

// The real budget: a waiter behind a wedged holder gives up after 20 s, the holder carries on.
TEST(PFLock, SecondUserGivesUpAfterTheBudgetAndTheHolderIsUndisturbed) {
    auto capture = std::make_shared<platform::log::CaptureSink>();
    auto sink = platform::log::scopedSink(capture);

    std::promise<void> holding;
    std::promise<void> waiterDone;
    auto waiterDoneFuture = waiterDone.get_future().share();
    std::atomic<bool> holderFinished{false};
    std::thread holder([&] {
        auto result = pf::withPFLock([&] {
            holding.set_value();
            // Stands in for a 25-second operation; ends once the waiter has given up.
            waiterDoneFuture.wait_for(std::chrono::seconds(25));
            holderFinished = true;
            return 1;
        });
        EXPECT_EQ(result.value(), 1);
    });
    holding.get_future().wait();

    bool bodyRan = false;
    auto start = std::chrono::steady_clock::now();
    auto result = pf::withPFLock([&] {
        bodyRan = true;
        return 2;
    });
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(holderFinished.load());
    waiterDone.set_value();
    holder.join();

    EXPECT_FALSE(result.has_value());
    EXPECT_FALSE(bodyRan);
    EXPECT_TRUE(holderFinished.load());
    EXPECT_GE(waited, std::chrono::milliseconds(19'900));
    EXPECT_LT(waited, std::chrono::seconds(24));
    // The waiter logs nothing itself: it hands its caller the line to log.
    EXPECT_TRUE(capture->entries().empty());
    ASSERT_FALSE(result);
    result.error().line().writeTo(platform::log::Logger("test", "Other"));
    const auto entries = capture->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, platform::log::Level::Error);
    EXPECT_EQ(entries[0].category, "HardKill");
    EXPECT_EQ(entries[0].message,
              "pf lock unavailable after 20.000000s — another pf operation is wedged");
    // And the lock is usable again.
    EXPECT_TRUE(pf::withPFLock([] { return true; }).value());
}

}  // namespace
}  // namespace ulvex
