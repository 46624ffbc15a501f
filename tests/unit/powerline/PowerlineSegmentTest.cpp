// The probe on a real Ethernet segment: a veth pair inside a network namespace of the test's
// own, with simulated HomePlug AV adapters (ulvex-sim plc-adapter) on the far end.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>

#include "LoggedLines.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "powerline/PowerlineProbe.h"
#include "support/LinkSegment.h"
#include "support/PrivateTree.h"

namespace ulvex {
namespace {

namespace H = powerline::HomePlugAV;
using nlohmann::json;
using powerline::PowerlineTopologyReading;
using Clock = std::chrono::steady_clock;

const std::string own = testing::LinkSegment::probeEndMAC;
const std::string adapterA = "02:00:00:00:00:20";  // the adapter attached to this host
const std::string adapterB = "02:00:00:00:00:10";
const std::string otherHost = "02:00:00:00:99:99";
const std::string localManagement = "00:b0:52:00:00:01";

std::string station(int n) {
    char text[18];
    std::snprintf(text, sizeof text, "02:00:00:00:00:%02x", n);
    return text;
}

// A knows B and nine more stations; B's discover list adds one: twelve stations in all.
json configA(json replies = json::object()) {
    json stations = json::array({{{"mac", adapterB},
                                  {"tei", 2},
                                  {"bridgedMAC", "02:00:00:00:00:b0"},
                                  {"txMbps", 600},
                                  {"rxMbps", 550}}});
    for (int n = 0x31; n <= 0x39; ++n)
        stations.push_back({{"mac", station(n)},
                            {"tei", n - 0x2E},
                            {"bridgedMAC", "02:00:00:00:01:00"},
                            {"txMbps", 100},
                            {"rxMbps", 90}});
    return {{"mac", adapterA},
            {"local", true},
            {"deviceID", 32},
            {"version", "MAC-PL7500-2.10.0.32-00-CS"},
            {"manufacturer", "Adapter A"},
            {"ethernet", {{"speedCode", 2}, {"duplexCode", 1}, {"mdi", 1}, {"flowControl", 0}}},
            {"networks", json::array({{{"networkID", "0123456789abcd"},
                                       {"shortNetworkID", 5},
                                       {"tei", 1},
                                       {"role", 2},
                                       {"ccoMAC", adapterA},
                                       {"ccoTEI", 1},
                                       {"stations", stations}}})},
            {"replies", replies}};
}

json configB(json replies = json::object()) {
    return {{"mac", adapterB},
            {"deviceID", 33},
            {"version", "MAC-PL7420-1.4.0.20-00-CS"},
            {"manufacturer", "Adapter B"},
            {"ethernet", {{"speedCode", 1}, {"duplexCode", 0}}},
            {"discovered", json::array({{{"mac", adapterA}, {"tei", 1}, {"shortNetworkID", 5}},
                                        {{"mac", station(0x40)}, {"tei", 13}}})},
            {"replies", replies}};
}

class PowerlineSegment : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = segment_.unavailable()) GTEST_SKIP() << *why;
        // The devices the probe holds are those of this test's own system root.
        ASSERT_TRUE(tree_ = testing::privateSystemRoot("powerline"));
        root_ = tree_->path();
        sink_.emplace(platform::log::scopedSink(capture_));
    }

    powerline::PowerlineProbe::ProbeReport probe(const std::string& interface,
                                                 std::int64_t millis) {
        return segment_.inside([&] { return powerline::PowerlineProbe::probe(interface, millis); });
    }
    PowerlineTopologyReading reading(std::int64_t millis) {
        auto [result, notes] = probe(segment_.probeEnd(), millis);
        if (!result) {
            const auto* failure = &result.error();
            ADD_FAILURE() << failure->description;
            return {};
        }
        return *result;
    }

    // A and B answering as configured; the reading of a 300 ms window, and B's list alone.
    PowerlineTopologyReading withAdapters(const json& a, const json& b) {
        adapterA_ = segment_.startAdapter(a);
        adapterB_ = segment_.startAdapter(b);
        if (!adapterA_ || !adapterB_) return {};
        auto heard = reading(300);
        EXPECT_EQ(heard.discoverLists.size(), 1u);
        if (!heard.discoverLists.empty()) {
            EXPECT_EQ(heard.discoverLists[0].source, adapterB);
        }
        return heard;
    }

    testing::LinkSegment segment_;
    std::unique_ptr<testing::RunningTool> adapterA_, adapterB_;
    std::unique_ptr<testing::PrivateTree> tree_;
    std::string root_;
    std::shared_ptr<platform::log::CaptureSink> capture_ =
        std::make_shared<platform::log::CaptureSink>();
    std::optional<platform::log::ScopedSink> sink_;
};

TEST_F(PowerlineSegment, NoAdapterOnTheSegment) {
    auto start = Clock::now();
    auto [result, notes] = probe(segment_.probeEnd(), 1000);
    auto elapsed = Clock::now() - start;
    ASSERT_TRUE(result.has_value()) << result.error().description;
    const auto& heard = *result;
    // The interface name has 15 bytes, the longest a device accepts.
    ASSERT_EQ(segment_.probeEnd().size(), 15u);
    EXPECT_EQ(heard, PowerlineTopologyReading(segment_.probeEnd(), own, std::nullopt, {}, 1000,
                                              std::nullopt));
    // The window, and at most one read timeout behind it (with room for a loaded machine).
    EXPECT_GE(elapsed, std::chrono::milliseconds(1000));
    EXPECT_LT(elapsed, std::chrono::milliseconds(1000 + 100 + 400));
    EXPECT_EQ(testing::loggedLines(notes),
              std::vector<std::string>{"Default [PowerlineProbe] powerline probe on " +
                                       segment_.probeEnd() +
                                       ": 0 discover answer(s), nw-info none, 0 station(s), 0 "
                                       "device(s) described"});
}

TEST_F(PowerlineSegment, TwoAdaptersAnswering) {
    // B has the lower address but answers later: the lists still come sorted.
    auto a = segment_.startAdapter(configA());
    auto b = segment_.startAdapter(configB({{"discoverList", {{"delayMillis", 40}}}}));
    ASSERT_TRUE(a && b);
    auto heard = reading(300);

    ASSERT_EQ(heard.discoverLists.size(), 2u);
    EXPECT_EQ(heard.discoverLists[0].source, adapterB);
    EXPECT_EQ(heard.discoverLists[1].source, adapterA);
    EXPECT_EQ(heard.discoverLists[1].stations.size(), 10u);

    // Both versions were answered; the newer one, with its 16-bit rates, is kept.
    ASSERT_TRUE(heard.networkInfo);
    EXPECT_EQ(heard.networkInfo->mmv, 1);
    EXPECT_EQ(heard.networkInfo->source, adapterA);
    ASSERT_EQ(heard.networkInfo->networks.size(), 1u);
    EXPECT_EQ(heard.networkInfo->networks[0],
              (H::NetworkInfo{"0123456789abcd", 5, 1, 2, adapterA, 1}));
    ASSERT_EQ(heard.networkInfo->stations.size(), 10u);
    EXPECT_EQ(heard.networkInfo->stations[0],
              (H::StationInfo{adapterB, 2, "02:00:00:00:00:b0", 600, 550}));
    EXPECT_TRUE(a->errorOutput().find("with VS_NW_INFO.CNF mmv0") != std::string::npos);

    EXPECT_EQ(heard.stationMACs().size(), 12u);
    EXPECT_EQ(heard.listenedMillis, 300 + 600);
    ASSERT_TRUE(heard.deviceInfo);
    // The answer to the local management address is filed under A's own address.
    std::map<std::string, powerline::PowerlineDeviceInfo> expected = {
        {adapterA,
         {H::SoftwareVersionConfirm{adapterA, 32, "MAC-PL7500-2.10.0.32-00-CS"},
          H::ManufacturerStringConfirm{adapterA, "Adapter A"},
          H::EthernetSettingsConfirm{adapterA, 2, 1, 1, 0}}},
        {adapterB,
         {H::SoftwareVersionConfirm{adapterB, 33, "MAC-PL7420-1.4.0.20-00-CS"},
          H::ManufacturerStringConfirm{adapterB, "Adapter B"},
          H::EthernetSettingsConfirm{adapterB, 1, 0, 0, 0}}},
    };
    EXPECT_EQ(*heard.deviceInfo, expected);

    // On the wire: three requests to each of the local management address and the 7 lowest
    // of the twelve stations, 24 frames.
    const std::vector<std::string> targets = {localManagement, adapterB,      adapterA,
                                              station(0x31),   station(0x32), station(0x33),
                                              station(0x34),   station(0x35)};
    std::vector<std::string> expectedLines;
    for (const auto& target : targets)
        for (const char* label : {"VS_SW_VER.REQ", "VS_MFG_STRING.REQ", "VS_ENET_SETTINGS.REQ"})
            expectedLines.push_back(std::string(label) + " for " + target + " from " + own);
    std::vector<std::string> lines;
    const std::string log = b->errorOutput();
    const std::regex heardLine("heard (VS_(SW_VER|MFG_STRING|ENET_SETTINGS)\\.REQ for .*)");
    for (std::sregex_iterator it(log.begin(), log.end(), heardLine), end; it != end; ++it)
        lines.push_back((*it)[1]);
    EXPECT_EQ(lines, expectedLines);
}

TEST_F(PowerlineSegment, AFrameAddressedToAnotherHostIsIgnored) {
    auto heard = withAdapters(configA({{"discoverList", {{"destination", otherHost}}},
                                       {"networkInfoV1", {{"destination", otherHost}}}}),
                              configB());
    ASSERT_TRUE(adapterA_);
    // Only the older answer reached this host: it is used.
    ASSERT_TRUE(heard.networkInfo);
    EXPECT_EQ(heard.networkInfo->mmv, 0);
    ASSERT_FALSE(heard.networkInfo->stations.empty());
    EXPECT_EQ(heard.networkInfo->stations[0].txMbps, 255) << "one-byte rates";
    // The answers were sent, to the other host.
    const std::string log = adapterA_->errorOutput();
    EXPECT_NE(log.find("with CC_DISCOVER_LIST.CNF to " + otherHost), std::string::npos) << log;
    EXPECT_NE(log.find("with VS_NW_INFO.CNF mmv1 to " + otherHost), std::string::npos) << log;
}

TEST_F(PowerlineSegment, TruncatedAndForeignFramesAreIgnored) {
    auto heard = withAdapters(configA({
                                  {"discoverList", {{"truncateTo", 40}}},        // inside station 2
                                  {"networkInfoV1", {{"etherType", 0x88E2}}},    // another protocol
                                  {"networkInfoV0", {{"oui", "00:1f:84"}}},      // another vendor
                                  {"softwareVersion", {{"status", 1}}},          // refused
                                  {"manufacturerString", {{"truncateTo", 30}}},  // inside its text
                              }),
                              configB());
    ASSERT_TRUE(adapterA_);
    EXPECT_FALSE(heard.networkInfo);
    ASSERT_TRUE(heard.deviceInfo);
    const auto& deviceA = heard.deviceInfo->at(adapterA);
    EXPECT_FALSE(deviceA.softwareVersion);
    EXPECT_FALSE(deviceA.manufacturerString);
    EXPECT_TRUE(deviceA.ethernetSettings);
    EXPECT_TRUE(heard.deviceInfo->at(adapterB).softwareVersion);
    const std::string log = adapterA_->errorOutput();
    for (const char* sent :
         {"with CC_DISCOVER_LIST.CNF to", "with VS_NW_INFO.CNF mmv1 to",
          "with VS_NW_INFO.CNF mmv0 to", "with VS_SW_VER.CNF to", "with VS_MFG_STRING.CNF to"})
        EXPECT_NE(log.find(std::string(sent) + " " + own), std::string::npos) << sent << log;
}

TEST_F(PowerlineSegment, FailureTexts) {
    struct Case {
        std::string interface;
        std::string failure;
    };
    // No interface can have a 16-byte name here, so that name names no interface either (the
    // channel's own refusal of it is a unit test).
    const Case cases[] = {
        {"nosuch0", "no interface named nosuch0"},
        {"plcprobe01234567", "no interface named plcprobe01234567"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interface);
        auto [result, notes] = probe(c.interface, 300);
        ASSERT_TRUE(!result.has_value());
        EXPECT_TRUE(notes.empty());
        EXPECT_EQ(result.error().description, c.failure);
    }
    EXPECT_FALSE(std::filesystem::exists(root_ + "/dev")) << "no BPF device was opened";
}

}  // namespace
}  // namespace ulvex
