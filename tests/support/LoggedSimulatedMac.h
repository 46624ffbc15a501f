#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/log.h"
#include "support/SimulatedMac.h"

namespace ulvex::testing {

// A fresh simulated Mac as the system root of the code under test, with the log captured.
class LoggedSimulatedMac : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(mac.ready());
        mac.useAsSystemRoot();
        capture = std::make_shared<platform::log::CaptureSink>();
        previousSink = platform::log::setSink(capture);
    }
    void TearDown() override { platform::log::setSink(previousSink); }

    // `ulvex-sim COMMAND ROOT ARGS…`, which must succeed.
    void sim(const std::string& command, const std::vector<std::string>& args) {
        auto result = mac.sim(command, args);
        ASSERT_EQ(result.code, 0) << result.err;
    }

    SimulatedMac mac;
    std::shared_ptr<platform::log::CaptureSink> capture;
    std::shared_ptr<platform::log::Sink> previousSink;
};

}  // namespace ulvex::testing
