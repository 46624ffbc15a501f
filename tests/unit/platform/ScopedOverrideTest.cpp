#include "platform/scoped_override.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

namespace ulvex::platform {
namespace {

int current = 1;
int calls = 0;
int setCurrent(int value) {
    ++calls;
    return std::exchange(current, value);
}

TEST(ScopedOverride, PutsThePreviousValueBackOnceWhenItGoes) {
    current = 1;
    calls = 0;
    {
        ScopedOverride<int> outer(setCurrent, 2);
        EXPECT_EQ(current, 2);
        EXPECT_EQ(outer.previous(), 1);
        {
            ScopedOverride<int> inner(setCurrent, 3);
            EXPECT_EQ(current, 3);
        }
        EXPECT_EQ(current, 2);
        // A guard moved into a fixture's optional restores once, from where it ended up.
        std::optional<ScopedOverride<int>> held;
        held.emplace(std::move(outer));
        EXPECT_EQ(current, 2);
        held.reset();
        EXPECT_EQ(current, 1);
    }
    EXPECT_EQ(current, 1);
    EXPECT_EQ(calls, 4);  // two set, two put back: the moved-from guard did nothing
}

}  // namespace
}  // namespace ulvex::platform
