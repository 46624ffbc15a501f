#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "pf/HardKillRecords.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace ulvex::testing {

// A bare temporary system root (no simulated tools) with the log captured.
class PFTestRoot : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/ulvex-pf-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        ASSERT_TRUE(platform::paths::setSystemRoot(root).has_value());
        capture = std::make_shared<platform::log::CaptureSink>();
        sink.emplace(platform::log::scopedSink(capture));
        pf::resetHardKillProcessState();
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    std::string host(const std::string& macPath) const { return root + macPath; }

    std::string root;
    std::shared_ptr<platform::log::CaptureSink> capture;
    std::optional<platform::log::ScopedSink> sink;
};

}  // namespace ulvex::testing
