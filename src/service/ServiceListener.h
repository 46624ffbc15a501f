#pragma once

#include <chrono>
#include <memory>

#include "platform/xpc.h"

// The helper's own listener, as far as ending the process needs it. The entry point sets it once;
// without one (a subsystem tested in process) there is nothing to stop or wait for.
namespace ulvex::service {

void setServiceListener(std::shared_ptr<platform::xpc::Listener> listener);

// Takes no new call: a client that connects from now on waits in the service for the next
// process, which launchd starts once this one has ended.
void stopTakingCalls();

// Waits for the calls already taken to reply, at most `timeout`; true once none runs.
[[nodiscard]] bool waitForCallsTaken(std::chrono::milliseconds timeout);

}  // namespace ulvex::service
