#include "service/ServiceListener.h"

#include <mutex>

namespace ulvex::service {
namespace {

std::mutex listenerMutex;
std::weak_ptr<platform::xpc::Listener> serviceListener;

std::shared_ptr<platform::xpc::Listener> current() {
    std::lock_guard lock(listenerMutex);
    return serviceListener.lock();
}

}  // namespace

void setServiceListener(std::shared_ptr<platform::xpc::Listener> listener) {
    std::lock_guard lock(listenerMutex);
    serviceListener = listener;
}

void stopTakingCalls() {
    if (auto listener = current()) listener->stopTakingCalls();
}

bool waitForCallsTaken(std::chrono::milliseconds timeout) {
    auto listener = current();
    return !listener || listener->waitUntilIdle(timeout);
}

}  // namespace ulvex::service
