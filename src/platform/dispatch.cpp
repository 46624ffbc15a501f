#include "platform/dispatch.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/memory.h"

namespace ulvex::platform::dispatch {
namespace {

// Threads that stay idle this long end; a busy helper keeps its workers.
constexpr auto idleLifetime = std::chrono::seconds(10);

class Pool {
  public:
    void submit(Task task) {
        std::unique_lock lock(mutex_);
        tasks_.push_back(std::move(task));
        // Every queued task needs a waiting thread of its own; start one when there are fewer.
        if (tasks_.size() <= static_cast<size_t>(waiting_)) {
            ready_.notify_one();
            return;
        }
        ++workers_;
        lock.unlock();
        try {
            std::thread([this] { work(); }).detach();
        } catch (const std::system_error&) {
            // Out of threads: the task stays queued for the next worker that comes free.
            lock.lock();
            --workers_;
        }
    }

  private:
    void work() {
        // Not the name of the thread that happened to start it (a connection's, say).
        ::pthread_setname_np(::pthread_self(), "dispatch");
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!tasks_.empty()) {
                Task task = std::move(tasks_.front());
                tasks_.pop_front();
                lock.unlock();
                task();
                task = nullptr;
                lock.lock();
                continue;
            }
            ++waiting_;
            bool woken = ready_.wait_for(lock, idleLifetime, [this] { return !tasks_.empty(); });
            --waiting_;
            if (!woken) break;
        }
        // The last worker gone idle: what the workers freed goes back to the system.
        if (--workers_ == 0) {
            lock.unlock();
            memory::releaseFree();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Task> tasks_;
    int waiting_ = 0;
    int workers_ = 0;
};

Pool& pool(Priority priority) {
    // Leaked on purpose: detached workers may still run while static destructors do.
    static Pool* defaultPool = new Pool;
    static Pool* userPool = new Pool;
    return priority == Priority::UserInitiated ? *userPool : *defaultPool;
}

class Timer {
  public:
    void schedule(std::chrono::steady_clock::time_point when, Priority priority, Task task) {
        std::unique_lock lock(mutex_);
        if (!started_) {
            try {
                std::thread([this] {
                    ::pthread_setname_np(::pthread_self(), "dispatch timer");
                    run();
                }).detach();
                started_ = true;
            } catch (const std::system_error&) {
                // Out of threads: the entry waits, and the next schedule tries again.
            }
        }
        entries_.push_back({when, priority, std::move(task)});
        changed_.notify_one();
    }

  private:
    struct Item {
        std::chrono::steady_clock::time_point when;
        Priority priority;
        Task task;
    };

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (entries_.empty()) {
                changed_.wait(lock);
                continue;
            }
            auto soonest = entries_.begin();
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                if (it->when < soonest->when) soonest = it;
            }
            if (std::chrono::steady_clock::now() >= soonest->when) {
                Item item = std::move(*soonest);
                entries_.erase(soonest);
                lock.unlock();
                pool(item.priority).submit(std::move(item.task));
                lock.lock();
                continue;
            }
            changed_.wait_until(lock, soonest->when);
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> entries_;
    bool started_ = false;
};

Timer& timer() {
    static Timer* instance = new Timer;
    return *instance;
}

}  // namespace

void async(Priority priority, Task task) {
    pool(priority).submit(std::move(task));
}

void asyncAfter(std::chrono::steady_clock::duration delay, Priority priority, Task task) {
    timer().schedule(std::chrono::steady_clock::now() + delay, priority, std::move(task));
}

struct SerialQueue::State {
    std::mutex mutex;
    std::deque<Task> tasks;
    bool running = false;
};

SerialQueue::SerialQueue() : state_(std::make_shared<State>()) {}
SerialQueue::~SerialQueue() = default;

void SerialQueue::async(Task task) {
    bool start = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->tasks.push_back(std::move(task));
        if (!state_->running) {
            state_->running = true;
            start = true;
        }
    }
    if (start) {
        auto state = state_;
        dispatch::async(Priority::Default, [state] { drain(state); });
    }
}

void SerialQueue::drain(const std::shared_ptr<State>& state) {
    for (;;) {
        Task task;
        {
            std::lock_guard lock(state->mutex);
            if (state->tasks.empty()) {
                state->running = false;
                return;
            }
            task = std::move(state->tasks.front());
            state->tasks.pop_front();
        }
        task();
    }
}

struct Group::State {
    std::mutex mutex;
    std::condition_variable done;
    int outstanding = 0;
};

Group::Group() : state_(std::make_shared<State>()) {}

void Group::enter() {
    std::lock_guard lock(state_->mutex);
    ++state_->outstanding;
}

void Group::leave() {
    std::lock_guard lock(state_->mutex);
    if (--state_->outstanding <= 0) state_->done.notify_all();
}

bool Group::waitFor(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->done.wait_for(lock, timeout, [this] { return state_->outstanding <= 0; });
}

}  // namespace ulvex::platform::dispatch
