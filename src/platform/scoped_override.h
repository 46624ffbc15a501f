#pragma once

#include <utility>

namespace ulvex::platform {

// A process-wide value put in place for a scope: the setter returns the value it replaced, and
// the guard sets that back when it goes, on every exit path of a test (an ASSERT included).
template <typename Value>
class [[nodiscard]] ScopedOverride {
  public:
    using Setter = Value (*)(Value);

    ScopedOverride(Setter set, Value value) : set_(set), previous_(set(std::move(value))) {}
    ~ScopedOverride() {
        if (set_ != nullptr) set_(std::move(previous_));
    }
    ScopedOverride(ScopedOverride&& other) noexcept
        : set_(std::exchange(other.set_, nullptr)), previous_(std::move(other.previous_)) {}
    ScopedOverride(const ScopedOverride&) = delete;
    ScopedOverride& operator=(const ScopedOverride&) = delete;
    ScopedOverride& operator=(ScopedOverride&&) = delete;

    // What was in place before, for a test that wraps it.
    const Value& previous() const { return previous_; }

  private:
    Setter set_;
    Value previous_;
};

}  // namespace ulvex::platform
