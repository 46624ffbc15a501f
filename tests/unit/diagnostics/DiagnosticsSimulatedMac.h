#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/log.h"
#include "service/BoundedProcess.h"
#include "support/LoggedSimulatedMac.h"

namespace ulvex::testing {

// A fresh simulated Mac as the system root of the code under test, the log captured, and every
// tool run of the diagnostics recorded with the budget it was given.
class DiagnosticsSimulatedMac : public LoggedSimulatedMac {
  public:
    struct Run {
        std::string path;
        std::vector<std::string> arguments;
        double budget;
    };

    void SetUp() override {
        LoggedSimulatedMac::SetUp();
        if (HasFatalFailure()) return;
        toolRunner.emplace(BoundedProcess::testing::scopedRunner(
            [this](const std::string& path, const std::vector<std::string>& arguments,
                   const std::optional<std::string>& stdinText, double timeout, double killGrace) {
                {
                    std::lock_guard lock(runsMutex);
                    runs.push_back({path, arguments, timeout});
                }
                return BoundedProcess::testing::ownRun(path, arguments, stdinText, timeout,
                                                       killGrace);
            }));
    }
    std::vector<Run> recordedRuns() {
        std::lock_guard lock(runsMutex);
        return runs;
    }
    // Arguments of every call of one tool of the Mac, oldest first.
    std::vector<std::vector<std::string>> toolCalls(const std::string& tool) const {
        std::vector<std::vector<std::string>> found;
        for (const auto& call : mac.calls())
            if (call["tool"] == tool) found.push_back(call["args"].get<std::vector<std::string>>());
        return found;
    }
    // The messages logged under one category.
    std::vector<std::string> logged(const std::string& category) const {
        std::vector<std::string> messages;
        for (const auto& entry : capture->entries())
            if (entry.category == category) messages.push_back(entry.message);
        return messages;
    }

    std::mutex runsMutex;
    std::vector<Run> runs;
    // Last: put back before the runs it records into go.
    std::optional<platform::ScopedOverride<BoundedProcess::testing::Runner>> toolRunner;
};

// Catches a reply and counts the calls, so a test can wait for it and see it came once.
template <typename Value>
class ReplyCatcher {
  public:
    using Answer = std::pair<Value, std::optional<std::string>>;

    std::function<void(Value, std::optional<std::string>)> callback() {
        return [state = state_](Value value, std::optional<std::string> message) {
            std::lock_guard lock(state->mutex);
            if (++state->calls == 1) state->promise.set_value({value, std::move(message)});
        };
    }
    bool answered() const {
        std::lock_guard lock(state_->mutex);
        return state_->calls > 0;
    }
    int calls() const {
        std::lock_guard lock(state_->mutex);
        return state_->calls;
    }
    // The answer, or absent when none came in time.
    std::optional<Answer> wait(std::chrono::seconds timeout = std::chrono::seconds(30)) {
        if (future_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
        return future_.get();
    }

  private:
    struct State {
        std::mutex mutex;
        std::promise<Answer> promise;
        int calls = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::future<Answer> future_ = state_->promise.get_future();
};

}  // namespace ulvex::testing
