#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pf/HardKillRecords.h"
#include "platform/log.h"
#include "support/LoggedSimulatedMac.h"

namespace ulvex::testing {

// A fresh simulated Mac as the system root of the code under test, with the log captured and
// the process's Hard Kill state as at a start.
class PFSimulatedMac : public LoggedSimulatedMac {
  protected:
    void SetUp() override {
        LoggedSimulatedMac::SetUp();
        if (HasFatalFailure()) return;
        pf::resetHardKillProcessState();
    }

    // `ulvex-sim fault ROOT ARGS…`
    void fault(const std::vector<std::string>& args) { sim("fault", args); }
    // The enable references the simulated pf holds.
    std::vector<std::string> pfReferences() const {
        std::vector<std::string> tokens;
        const auto pf = mac.state("pf");
        for (const auto& reference : pf["references"]) {
            tokens.push_back(reference["token"].get<std::string>());
        }
        return tokens;
    }
    bool pfEnabled() const { return mac.state("pf")["enabled"].get<bool>(); }
    // The log lines, each with its level and category.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& entry : capture->entries())
            out.push_back(std::string(platform::log::levelName(entry.level)) + " " +
                          entry.category + ": " + entry.message);
        return out;
    }
    // Arguments of every pfctl call so far.
    std::vector<std::vector<std::string>> pfctlCalls() const {
        std::vector<std::vector<std::string>> calls;
        for (const auto& call : mac.calls()) {
            if (call["tool"] == "/sbin/pfctl") {
                calls.push_back(call["args"].get<std::vector<std::string>>());
            }
        }
        return calls;
    }
};

}  // namespace ulvex::testing
