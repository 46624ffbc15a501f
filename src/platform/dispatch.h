#pragma once

#include <chrono>
#include <functional>
#include <memory>

// Work queues: the global concurrent queue at two priorities, serial queues, delayed work.
// The global queue starts another thread whenever no idle one can take a task, so work that
// blocks (a pipe drain of an abandoned child) never starves the rest.
namespace ulvex::platform::dispatch {

enum class Priority { Default, UserInitiated };

using Task = std::function<void()>;

void async(Priority priority, Task task);
void asyncAfter(std::chrono::steady_clock::duration delay, Priority priority, Task task);

// Tasks run one at a time, in the order submitted, on threads of the global queue.
class SerialQueue {
  public:
    SerialQueue();
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(Task task);

  private:
    struct State;
    static void drain(const std::shared_ptr<State>& state);
    std::shared_ptr<State> state_;
};

// A countdown of outstanding tasks that a waiter can wait on with a deadline.
class Group {
  public:
    Group();
    void enter();
    void leave();
    // True when every entered task left before the timeout.
    [[nodiscard]] bool waitFor(std::chrono::steady_clock::duration timeout);

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace ulvex::platform::dispatch
