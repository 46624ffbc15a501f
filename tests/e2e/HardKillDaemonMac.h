#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "E2ESupport.h"

namespace ulvex::e2e {

// A fresh simulated Mac with a signed ulvexctl installed, and what the Hard Kill and uninstall
// tests look at in it.
class HardKillDaemonMac : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(mac.ready());
        ctl = installCtl(mac, "ulvexctl");
        ASSERT_EQ(mac.sim("sign", {ctl}).code, 0);
    }

    // Whether a packet to 1.1.1.1 leaves the Mac.
    bool online() const { return mac.sim("traffic", {"--to", "1.1.1.1"}).code == 0; }
    // The entry itself, a link included.
    bool exists(const std::string& macPath) const {
        return std::filesystem::exists(std::filesystem::symlink_status(mac.hostPath(macPath)));
    }
    // The enable references the simulated pf holds.
    std::vector<std::string> pfReferences() const {
        std::vector<std::string> tokens;
        const auto pf = mac.state("pf");
        for (const auto& reference : pf["references"])
            tokens.push_back(reference["token"].get<std::string>());
        return tokens;
    }
    std::size_t callsOf(const std::string& tool) const {
        std::size_t n = 0;
        for (const auto& call : mac.calls())
            if (call["tool"] == tool) ++n;
        return n;
    }

    testing::SimulatedMac mac;
    std::string ctl;
};

}  // namespace ulvex::e2e
