// The probe against a scripted device: which answers it keeps, the two listen windows, every
// way it can end before or after the requests are out, and what readPowerlineTopology logs and
// replies for it.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "FakeBPF.h"
#include "LoggedLines.h"
#include "platform/log.h"
#include "powerline/PowerlineProbe.h"
#include "powerline/ReadPowerlineTopology.h"

namespace ulvex {
namespace {

namespace H = powerline::HomePlugAV;
namespace bpf = platform::bpf;
using H::Bytes;
using testing::FakeBPF;
using Clock = std::chrono::steady_clock;

const std::string own = "02:00:00:00:00:01";
const std::string a = "02:00:00:00:00:0a";
const std::string b = "02:00:00:00:00:0b";
const std::string c = "02:00:00:00:00:0c";
const std::string s1 = "02:00:00:00:00:51";

Bytes macOf(const std::string& text) {
    auto bytes = H::macBytes(text).value();
    return Bytes(bytes.begin(), bytes.end());
}

// A confirmation from `source` to `destination` with this payload, padded as on the wire.
Bytes confirm(const std::string& source, std::uint8_t mmv, std::uint16_t mmtype, Bytes payload,
              const std::string& destination = own) {
    Bytes f = macOf(destination);
    Bytes from = macOf(source);
    f.insert(f.end(), from.begin(), from.end());
    f.insert(f.end(), {0x88, 0xE1, mmv, static_cast<std::uint8_t>(mmtype & 0xFF),
                       static_cast<std::uint8_t>(mmtype >> 8)});
    if (mmv != 0) f.insert(f.end(), {0, 0});
    f.insert(f.end(), payload.begin(), payload.end());
    f.resize(std::max<std::size_t>(f.size(), 60), 0);
    return f;
}

Bytes discoverList(const std::string& source, const std::vector<std::string>& stations,
                   const std::string& destination = own) {
    Bytes payload = {static_cast<std::uint8_t>(stations.size())};
    for (const auto& station : stations) {
        Bytes mac = macOf(station);
        payload.insert(payload.end(), mac.begin(), mac.end());
        payload.insert(payload.end(), {0x02, 0x01, 0x01, 0, 0, 0});
    }
    return confirm(source, 1, 0x0015, payload, destination);
}

// Network information without networks (so without stations).
Bytes networkInfo(const std::string& source, std::uint8_t mmv) {
    Bytes payload = {0x00, 0xB0, 0x52};
    if (mmv != 0) payload.insert(payload.end(), 5, 0);
    payload.push_back(0);
    return confirm(source, mmv, 0xA039, payload);
}

Bytes vendor(const std::string& source, std::uint16_t mmtype, Bytes fields) {
    Bytes payload = {0x00, 0xB0, 0x52, 0x00};
    payload.insert(payload.end(), fields.begin(), fields.end());
    return confirm(source, 0, mmtype, payload);
}
Bytes softwareVersion(const std::string& source, const std::string& version) {
    Bytes fields = {0x20, static_cast<std::uint8_t>(version.size())};
    fields.insert(fields.end(), version.begin(), version.end());
    return vendor(source, 0xA001, fields);
}
Bytes manufacturer(const std::string& source, const std::string& text) {
    Bytes fields = {static_cast<std::uint8_t>(text.size())};
    fields.insert(fields.end(), text.begin(), text.end());
    return vendor(source, 0xA055, fields);
}
Bytes ethernetSettings(const std::string& source) {
    return vendor(source, 0xA06D, {0x02, 0x01, 0x00, 0x00});
}

class PowerlineProbeRun : public ::testing::Test {
  protected:
    void SetUp() override {
        device_.addresses = std::vector{testing::linkEntry("en0", macOf(own))};
    }

    std::shared_ptr<platform::log::CaptureSink> capture_ =
        std::make_shared<platform::log::CaptureSink>();
    platform::log::ScopedSink sink_ = platform::log::scopedSink(capture_);
    FakeBPF device_;
};

TEST_F(PowerlineProbeRun, KeepsTheFirstAnswerOfEachKindAddressedToThisHost) {
    constexpr std::size_t requests = 3;
    // Targets: the local management address, then a, b and s1; three frames each.
    constexpr std::size_t described = requests + 4 * 3;
    device_.reads = {
        {testing::recordsOf(
             {Bytes(10, 0xEE), discoverList(b, {s1}), discoverList(a, {}), networkInfo(a, 0)}),
         0, requests},
        {testing::recordsOf({discoverList(a, {c}), networkInfo(a, 1), networkInfo(c, 1),
                             softwareVersion(a, "MAC-X-1.0-early"),
                             discoverList(c, {}, "02:00:00:00:99:99")}),
         0, requests},
        {testing::recordsOf({softwareVersion(a, "MAC-X-1.0"), manufacturer(b, "Maker B"),
                             ethernetSettings(a), softwareVersion(a, "MAC-X-2.0")}),
         0, described},
    };
    auto [result, notes] = powerline::PowerlineProbe::probe("en0", 150, device_);
    ASSERT_TRUE(result.has_value());
    const auto& reading = *result;

    ASSERT_EQ(reading.discoverLists.size(), 2u);
    EXPECT_EQ(reading.discoverLists[0].source, a);
    EXPECT_TRUE(reading.discoverLists[0].stations.empty()) << "the first list of a is kept";
    EXPECT_EQ(reading.discoverLists[1].source, b);
    ASSERT_TRUE(reading.networkInfo);
    EXPECT_EQ(reading.networkInfo->mmv, 1);
    EXPECT_EQ(reading.networkInfo->source, a) << "the first MMV 1 answer is kept";
    EXPECT_EQ(reading.listenedMillis, 150 + 600);

    ASSERT_TRUE(reading.deviceInfo);
    ASSERT_EQ(reading.deviceInfo->size(), 2u);
    const auto& deviceA = reading.deviceInfo->at(a);
    ASSERT_TRUE(deviceA.softwareVersion);
    EXPECT_EQ(deviceA.softwareVersion->version, "MAC-X-2.0") << "a later answer replaces";
    EXPECT_TRUE(deviceA.ethernetSettings);
    EXPECT_FALSE(deviceA.manufacturerString);
    const auto& deviceB = reading.deviceInfo->at(b);
    ASSERT_TRUE(deviceB.manufacturerString);
    EXPECT_EQ(deviceB.manufacturerString->text, "Maker B");

    ASSERT_EQ(device_.written.size(), described);
    const std::vector<std::string> targets = {"00:b0:52:00:00:01", a, b, s1};
    for (std::size_t i = requests; i < described; ++i) {
        const auto& frame = device_.written[i];
        EXPECT_EQ(H::macString(std::span(frame).first(6)), targets[(i - requests) / 3]);
        EXPECT_EQ(H::macString(std::span(frame).subspan(6, 6)), own);
        const std::uint8_t types[] = {0x00, 0x54, 0x6C};
        EXPECT_EQ(frame[15], types[(i - requests) % 3]) << "frame " << i;
    }
    EXPECT_EQ(device_.closes, 1);
    EXPECT_EQ(testing::loggedLines(notes),
              std::vector<std::string>{
                  "Default [PowerlineProbe] powerline probe on en0: 2 discover answer(s), nw-info "
                  "mmv1, 3 station(s), 2 device(s) described"});
    EXPECT_TRUE(capture_->entries().empty()) << "the probe logs nothing itself";
}

TEST_F(PowerlineProbeRun, AHardReadErrorEndsOnlyTheWindow) {
    device_.reads = {
        {{}, EINTR, 3},
        {{}, EAGAIN, 3},
        {testing::recordsOf({discoverList(a, {})}), 0, 3},
        {{}, EIO, 3},
    };
    auto start = Clock::now();
    auto [result, notes] = powerline::PowerlineProbe::probe("en0", 5000, device_);
    auto elapsed = Clock::now() - start;
    ASSERT_TRUE(result.has_value());
    const auto& reading = *result;
    EXPECT_EQ(reading.discoverLists.size(), 1u) << "interruptions are read past";
    EXPECT_EQ(reading.listenedMillis, 5000 + 600);
    EXPECT_LT(elapsed, std::chrono::milliseconds(5000));
    EXPECT_EQ(testing::loggedLines(notes),
              (std::vector<std::string>{
                  "Error [PowerlineProbe] read: " + bpf::errorText(EIO),
                  "Default [PowerlineProbe] powerline probe on en0: 1 discover answer(s), nw-info "
                  "none, 1 station(s), 0 device(s) described"}));
    EXPECT_EQ(device_.closes, 1);
}

TEST_F(PowerlineProbeRun, AFailedDescribeSendLeavesTheReadingWithoutDetails) {
    device_.reads = {{testing::recordsOf({discoverList(a, {})}), 0, 3}};
    device_.writeErrors[3] = ENOBUFS;
    auto [result, notes] = powerline::PowerlineProbe::probe("en0", 100, device_);
    ASSERT_TRUE(result.has_value());
    const auto& reading = *result;
    EXPECT_FALSE(reading.deviceInfo);
    EXPECT_EQ(reading.listenedMillis, 100);
    EXPECT_EQ(testing::loggedLines(notes),
              (std::vector<std::string>{
                  "Error [PowerlineProbe] write VS_SW_VER.REQ failed: " + bpf::errorText(ENOBUFS),
                  "Default [PowerlineProbe] powerline probe on en0: 1 discover answer(s), nw-info "
                  "none, 1 station(s), 0 device(s) described"}));
}

TEST_F(PowerlineProbeRun, FailuresBeforeAnyAnswer) {
    const auto allBusy = testing::allDevicesBusy();
    struct Case {
        const char* name;
        std::function<void(FakeBPF&)> arrange;
        std::string failure;
        std::size_t opens;
        int closes;
        std::vector<std::string> noted = {};
    };
    const Case cases[] = {
        {"no such interface", [](FakeBPF& d) { d.addresses->clear(); }, "no interface named en0", 0,
         0},
        {"an interface without a 6-byte address",
         [](FakeBPF& d) { d.addresses = std::vector{testing::linkEntry("en0", {})}; },
         "no link-layer address for en0", 0, 0},
        {"an unreadable interface list", [](FakeBPF& d) { d.addresses.reset(); },
         "could not read the interface list for en0", 0, 0},
        {"no free device", [&](FakeBPF& d) { d.openErrors = allBusy; },
         "no free /dev/bpf descriptor", 256, 0},
        {"a set-up step", [](FakeBPF& d) { d.ioctlErrors[bpf::BIOCSETIF] = ENXIO; },
         "BIOCSETIF en0: " + bpf::errorText(ENXIO), 1, 1},
        {"the first request",
         [](FakeBPF& d) { d.writeErrors[0] = ENETDOWN; },
         "write CC_DISCOVER_LIST.REQ: " + bpf::errorText(ENETDOWN),
         1,
         1,
         {"Error [PowerlineProbe] write CC_DISCOVER_LIST.REQ failed: " + bpf::errorText(ENETDOWN)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBPF device;
        device.addresses = device_.addresses;
        c.arrange(device);
        auto [result, notes] = powerline::PowerlineProbe::probe("en0", 100, device);
        ASSERT_TRUE(!result.has_value());
        EXPECT_EQ(result.error().description, c.failure);
        EXPECT_EQ(device.opened.size(), c.opens);
        EXPECT_EQ(device.closes, c.closes);
        EXPECT_EQ(testing::loggedLines(notes), c.noted);
    }
}

// The method logs the probe's notes under the probe's category, then its own line under its own,
// once it has the outcome; the reply is as the probe ended.
TEST_F(PowerlineProbeRun, TheMethodLogsTheNotesInTheProbeCategoryThenItsOwnLine) {
    const std::string down = bpf::errorText(ENETDOWN);
    const std::string firstFailure = "write CC_DISCOVER_LIST.REQ: " + down;
    struct Case {
        const char* name;
        std::map<std::size_t, int> writeErrors;
        std::optional<std::string> message;
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        // The read error ends the window at once; nobody answered, so nothing is described.
        {"a later write and a read fail: a reading",
         {{1, ENETDOWN}},
         std::nullopt,
         {"Error [PowerlineProbe] write VS_NW_INFO.REQ mmv1 failed: " + down,
          "Error [PowerlineProbe] read: " + bpf::errorText(EIO),
          "Default [PowerlineProbe] powerline probe on en0: 0 discover answer(s), nw-info none, 0 "
          "station(s), 0 device(s) described"}},
        {"the first write fails: no reading",
         {{0, ENETDOWN}},
         firstFailure,
         {"Error [PowerlineProbe] write CC_DISCOVER_LIST.REQ failed: " + down,
          "Error [Service] readPowerlineTopology(en0) failed: " + firstFailure}},
    };
    HelperService service(501);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture_->clear();
        FakeBPF device;
        device.addresses = device_.addresses;
        device.writeErrors = c.writeErrors;
        device.reads = {{{}, EIO, 0}};
        auto outcome = powerline::topologyOutcome("en0", device);
        EXPECT_TRUE(capture_->entries().empty()) << "nothing is logged before the report";
        std::optional<HelperService::Data> data;
        std::optional<std::string> message;
        int replies = 0;
        outcome.report(service.log,
                       [&](std::optional<HelperService::Data> d, std::optional<std::string> m) {
                           ++replies;
                           data = std::move(d);
                           message = std::move(m);
                       });
        EXPECT_EQ(replies, 1);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(data.has_value(), !c.message);
        EXPECT_EQ(testing::loggedLines(*capture_), c.logged);
    }
}

}  // namespace
}  // namespace ulvex
