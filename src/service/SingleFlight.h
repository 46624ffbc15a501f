#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace ulvex::service {

// One reading at a time for callers that would each make the same read-only reading: the callers
// that arrive while a reading is under way share the next one. A caller is never given a reading
// that began before it arrived, so what it sees is never older than its own call; it waits for at
// most the rest of the current reading and one more.
template <typename Value>
class SingleFlight {
  public:
    explicit SingleFlight(std::function<Value()> read) : read_(std::move(read)) {}
    SingleFlight(const SingleFlight&) = delete;
    SingleFlight& operator=(const SingleFlight&) = delete;

    Value get() {
        std::unique_lock lock(mutex_);
        // The first reading to start after this call arrived.
        const std::uint64_t wanted = started_ + 1;
        for (;;) {
            if (finished_ >= wanted) return *latest_;
            if (!running_) break;
            changed_.wait(lock);
        }
        // No reading under way, so none has started since this call arrived: this one is it.
        running_ = true;
        const std::uint64_t number = ++started_;
        lock.unlock();
        std::optional<Value> value;
        try {
            value.emplace(read_());
        } catch (...) {
            // The waiters start a reading of their own.
            lock.lock();
            running_ = false;
            changed_.notify_all();
            throw;
        }
        lock.lock();
        latest_ = value;
        finished_ = number;
        running_ = false;
        changed_.notify_all();
        return std::move(*value);
    }

  private:
    const std::function<Value()> read_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool running_ = false;
    std::uint64_t started_ = 0;   // readings begun
    std::uint64_t finished_ = 0;  // the number of the reading in latest_
    std::optional<Value> latest_;
};

}  // namespace ulvex::service
