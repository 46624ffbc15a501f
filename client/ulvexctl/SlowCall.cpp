#include "SlowCall.h"

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include "platform/terminal.h"

namespace ulvex::ctl {

Called callSayingWhenSlow(const Context& context, protocol::Selector selector,
                          const client::List& arguments, std::string waitingLine) {
    if (context.json || !platform::terminal::standardErrorIsTerminal()) {
        return context.call(selector, arguments);
    }
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread notice([&] {
        std::unique_lock lock(mutex);
        if (!finished.wait_for(lock, std::chrono::seconds(1), [&] { return done; })) {
            std::cerr << "ulvexctl: " << waitingLine << "\n";
        }
    });
    auto outcome = context.call(selector, arguments);
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    finished.notify_one();
    notice.join();
    return outcome;
}

}  // namespace ulvex::ctl
