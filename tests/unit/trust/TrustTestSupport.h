#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/log.h"
#include "service/HelperService.h"
#include "support/SimulatedMac.h"

// A HelperService serving on a fresh simulated Mac, inside the test, with its log captured.
namespace ulvex::testing {

template <typename Value>
struct Reply {
    int calls = 0;
    Value value{};
    std::optional<std::string> message;
};

class ServedMac : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(mac_.ready());
        mac_.useAsSystemRoot();
        sink_.emplace(platform::log::scopedSink(capture_));
    }

    template <typename Value>
    static auto into(Reply<Value>& reply) {
        return [&reply](Value value, std::optional<std::string> message) {
            ++reply.calls;
            reply.value = value;
            reply.message = std::move(message);
        };
    }

    bool logged(platform::log::Level level, const std::string& message) const {
        for (const auto& entry : capture_->entries()) {
            if (entry.level == level && entry.message == message) return true;
        }
        return false;
    }

    SimulatedMac mac_;
    HelperService service_{501};
    std::shared_ptr<platform::log::CaptureSink> capture_ =
        std::make_shared<platform::log::CaptureSink>();
    std::optional<platform::log::ScopedSink> sink_;
};

}  // namespace ulvex::testing
