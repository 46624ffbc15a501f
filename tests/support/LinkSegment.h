#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/DyingProcessGroup.h"
#include "support/PrivateTree.h"
#include "support/SimulatedMac.h"

// An Ethernet segment of its own for one test: a veth pair inside a network namespace the test
// made, so no frame can reach another host.
//
//   ulvex::testing::LinkSegment segment;
//   if (auto why = segment.unavailable()) GTEST_SKIP() << *why;
//   auto adapter = segment.startAdapter(config);      // ulvex-sim plc-adapter on the far end
//   auto result = segment.inside([&] { return PowerlineProbe::probe(segment.probeEnd(), 300); });
//
// Code under test reaches the near end from a thread that joined the namespace (`inside`), or
// runs as a process started inside it (`commandInside`). The namespace, and with it the pair,
// is removed when the object goes away; namespaces that a crashed test run left behind are
// removed when the next segment is made.
namespace ulvex::testing {

class LinkSegment {
  public:
    // The near end gets the address 02:00:00:00:00:01.
    explicit LinkSegment(std::string probeEnd = "plcprobe0123456",
                         std::string adapterEnd = "plcadapter0");
    ~LinkSegment();
    LinkSegment(const LinkSegment&) = delete;
    LinkSegment& operator=(const LinkSegment&) = delete;

    // Why there is no segment (the test is skipped with it); absent when it is ready.
    const std::optional<std::string>& unavailable() const { return unavailable_; }

    const std::string& name() const { return name_; }
    const std::string& probeEnd() const { return probeEnd_; }
    const std::string& adapterEnd() const { return adapterEnd_; }
    static constexpr const char* probeEndMAC = "02:00:00:00:00:01";

    // Runs `work` on a thread inside the namespace and returns its result.
    template <typename Work>
    auto inside(Work work) -> decltype(work()) {
        std::optional<decltype(work())> result;
        runInside([&] { result.emplace(work()); });
        if (!result) return {};  // the thread could not join (a failure was reported)
        return std::move(*result);
    }
    void runInside(const std::function<void()>& work) const;

    // "ip netns exec NAME" followed by the command.
    std::vector<std::string> commandInside(const std::vector<std::string>& command) const;

    // ulvex-sim plc-adapter on the far end with this configuration, once it listens; null (with
    // a test failure) when it does not start.
    std::unique_ptr<RunningTool> startAdapter(const nlohmann::json& config);

    // The ip tool of this machine.
    static std::string ipTool();

  private:
    ToolResult ip(const std::vector<std::string>& args) const;

    std::string name_;
    std::string probeEnd_;
    std::string adapterEnd_;
    std::unique_ptr<PrivateTree> scratch_;  // the adapters' configurations, their output
    std::optional<std::string> unavailable_;
    bool created_ = false;
    int adapters_ = 0;
    // The adapters die with the segment, and with the test process.
    DyingProcessGroup adapterGroup_;
};

}  // namespace ulvex::testing
