// `ulvexctl powerline IF` against the whole daemon, the daemon running inside a network namespace
// of the test's own with a simulated adapter on the far end of a veth pair.
#include <signal.h>

#include <gtest/gtest.h>

#include "E2ESupport.h"
#include "powerline/PowerlineTopologyReading.h"
#include "support/LinkSegment.h"
#include "support/TestPaths.h"

namespace ulvex::e2e {
namespace {

using nlohmann::json;

// ulvex-sim launchd and the helper it starts, inside the segment's namespace.
class NamespacedDaemon {
  public:
    NamespacedDaemon(const testing::SimulatedMac& mac, const testing::LinkSegment& segment) {
        logPath_ = std::filesystem::path(mac.root()).parent_path().string() + "/launchd.log";
        auto command = segment.commandInside({testing::buildPath("ulvex-sim"), "launchd",
                                              mac.root(), "--", testing::buildPath("ulvex-helper"),
                                              "--system-root", mac.root()});
        ProgramSpec spec;
        spec.path = command.front();
        spec.arguments.assign(command.begin() + 1, command.end());
        spec.stderrPath = logPath_;
        spec.processGroup = mac.processGroup();
        pid_ = startProgram(spec);
        EXPECT_TRUE(eventually([&] { return countOf(log(), "ulvex-sim launchd: ") > 0; })) << log();
    }
    ~NamespacedDaemon() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        if (!waitProgram(pid_, std::chrono::seconds(10))) {
            ::kill(pid_, SIGKILL);
            waitProgram(pid_, std::chrono::seconds(5));
        }
    }
    std::string log() const { return readFile(logPath_); }

  private:
    pid_t pid_ = -1;
    std::string logPath_;
};

const json adapter = {
    {"mac", "02:00:00:00:00:20"},
    {"local", true},
    {"version", "MAC-PL7500-2.10.0.32-00-CS"},
    {"manufacturer", "Adapter A"},
    {"ethernet", {{"speedCode", 2}, {"duplexCode", 1}}},
    {"networks", json::array({{{"networkID", "0123456789abcd"},
                               {"shortNetworkID", 5},
                               {"ccoMAC", "02:00:00:00:00:20"},
                               {"stations", json::array({{{"mac", "02:00:00:00:00:10"},
                                                          {"tei", 2},
                                                          {"bridgedMAC", "02:00:00:00:00:b0"},
                                                          {"txMbps", 600},
                                                          {"rxMbps", 550}}})}}})},
};

TEST(PowerlineCtl, TopologyAsAPersonReadsItAndAsTheClientReceivesIt) {
    testing::LinkSegment segment;
    if (auto why = segment.unavailable()) GTEST_SKIP() << *why;
    testing::SimulatedMac mac;
    ASSERT_TRUE(mac.ready());
    std::string ctl = installCtl(mac, "ulvexctl");
    ASSERT_EQ(mac.sim("sign", {ctl}).code, 0);
    NamespacedDaemon daemon(mac, segment);
    auto running = segment.startAdapter(adapter);
    ASSERT_TRUE(running);
    const std::string interface = segment.probeEnd();

    auto readable = runCtl(mac, ctl, {"powerline", interface});
    EXPECT_EQ(readable.code, 0) << readable.err;
    EXPECT_EQ(readable.out,
              interface +
                  " (02:00:00:00:00:01): 1 adapter(s), listened 1600 ms\n"
                  "02:00:00:00:00:20  firmware 2.10.0.32 (PL7500)  \"Adapter A\"  port "
                  "1000 Mbit/s full duplex  stations 02:00:00:00:00:10 (tx 600, rx 550 "
                  "Mbit/s)\n")
        << daemon.log();

    auto raw = runCtl(mac, ctl, {"--json", "powerline", interface});
    EXPECT_EQ(raw.code, 0) << raw.err;
    ASSERT_FALSE(raw.out.empty());
    // The reading as the helper encoded it, inside the object.
    auto object = json::parse(raw.out, nullptr, false);
    ASSERT_TRUE(object.is_object()) << raw.out;
    EXPECT_TRUE(object["error"].is_null());
    auto text = object["reading"].dump();
    auto reading = powerline::PowerlineTopologyReading::decoded(
        std::vector<std::uint8_t>(text.begin(), text.end()));
    ASSERT_TRUE(reading) << (reading ? "" : reading.error().message) << "\n" << raw.out;
    EXPECT_EQ(reading->interface, interface);
    ASSERT_TRUE(reading->networkInfo);
    EXPECT_EQ(reading->networkInfo->mmv, 1);
    // The port's codes, and beside them what they mean.
    const auto& port = object["reading"]["deviceInfo"]["02:00:00:00:00:20"]["ethernetSettings"];
    EXPECT_EQ(port["speedCode"], 2);
    EXPECT_EQ(port["speed"], "1000 Mbit/s");
    EXPECT_EQ(port["duplexCode"], 1);
    EXPECT_EQ(port["duplex"], "full");
    EXPECT_EQ(runCtl(mac, ctl, {"--json", "powerline", interface, "--dot"}).code, 2);

    // What `dot -Tpng` draws: the interface, the adapter (the coordinator, bold) and its station,
    // the rates on the edge.
    auto graph = runCtl(mac, ctl, {"powerline", interface, "--dot"});
    EXPECT_EQ(graph.code, 0) << graph.err;
    EXPECT_EQ(graph.out,
              "graph powerline {\n"
              "  label=\"powerline behind " +
                  interface +
                  "\";\n"
                  "  fontname=\"Helvetica\";\n"
                  "  node [fontname=\"Helvetica\"];\n"
                  "  edge [fontname=\"Helvetica\"];\n"
                  "  \"02:00:00:00:00:01\" [shape=box, style=rounded, label=\"" +
                  interface +
                  "\\n02:00:00:00:00:01\"];\n"
                  "  \"02:00:00:00:00:20\" [shape=box, style=bold, penwidth=2, "
                  "label=\"02:00:00:00:00:20\\nAdapter A\\nMAC-PL7500-2.10.0.32-00-CS\\n"
                  "coordinator\"];\n"
                  "  \"02:00:00:00:00:10\" [shape=ellipse, label=\"02:00:00:00:00:10\"];\n"
                  "  \"02:00:00:00:00:01\" -- \"02:00:00:00:00:20\" [label=\"Ethernet\\n(" +
                  interface +
                  ")\"];\n"
                  "  \"02:00:00:00:00:20\" -- \"02:00:00:00:00:10\" "
                  "[label=\"TX 600 Mbit/s\\nRX 550 Mbit/s\\n(as 02:00:00:00:00:20 reports)\"];\n"
                  "}\n");

    struct Case {
        std::vector<std::string> arguments;
        std::string out;
        std::string err;
    };
    const Case refused[] = {
        {{"powerline", "en-0"}, "", "ulvexctl: Invalid interface name.\n"},
        {{"powerline", "nosuch0"}, "", "ulvexctl: no interface named nosuch0\n"},
        {{"--json", "powerline", "nosuch0"},
         "{\"reading\":null,\"error\":\"no interface named nosuch0\"}\n",
         "ulvexctl: no interface named nosuch0\n"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        auto result = runCtl(mac, ctl, c.arguments);
        EXPECT_EQ(result.code, 1) << result.err;
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
    }
    EXPECT_EQ(
        countOf(daemon.log(),
                "[Service] readPowerlineTopology(nosuch0) failed: no interface named nosuch0"),
        2u)
        << daemon.log();
    // Each reading's summary, in the probe's own category.
    EXPECT_EQ(countOf(daemon.log(), "[PowerlineProbe] powerline probe on " + interface +
                                        ": 1 discover answer(s), nw-info mmv1"),
              3u)
        << daemon.log();
}

}  // namespace
}  // namespace ulvex::e2e
