// The probe's link-layer channel against a scripted device: the record walk, writes, finding a
// free device and the interface's address, and the set-up order with each step's failure.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "FakeBPF.h"
#include "LoggedLines.h"
#include "platform/log.h"
#include "powerline/PowerlineProbe.h"

namespace ulvex {
namespace {

namespace bpf = platform::bpf;
using powerline::HomePlugAV::Bytes;
using testing::FakeBPF;

Bytes frameOf(std::size_t length, std::uint8_t fill) {
    return Bytes(length, fill);
}

// A record header at `offset` of `buffer` (grown as needed).
void putHeader(std::vector<std::uint8_t>& buffer, std::size_t offset, std::uint16_t header,
               std::uint32_t capture) {
    if (buffer.size() < offset + 20) buffer.resize(offset + 20, 0);
    std::memcpy(buffer.data() + offset + 8, &capture, 4);
    std::memcpy(buffer.data() + offset + 16, &header, 2);
}

TEST(PowerlineRecords, WalkTable) {
    const Bytes a = frameOf(60, 0xAA), b = frameOf(64, 0xBB);
    const auto two = testing::recordsOf({a, b});
    auto headerZero = two;
    putHeader(headerZero, 80, 0, 64);
    auto pastEnd = two;
    putHeader(pastEnd, 80, 18, 100);

    struct Case {
        const char* name;
        std::vector<std::uint8_t> buffer;
        std::size_t length;
        std::vector<Bytes> frames;
    };
    const Case cases[] = {
        {"nothing read", two, 0, {}},
        {"fewer than 20 bytes", two, 19, {}},
        // 18 + 60 = 78, rounded up to 80: the second record starts there.
        {"two records", two, two.size(), {a, b}},
        {"a header length of 0 ends the walk", headerZero, headerZero.size(), {a}},
        {"a capture past the byte count ends the walk", pastEnd, pastEnd.size(), {a}},
        {"a byte count that cuts the second record", two, 80 + 18 + 63, {a}},
    };
    ASSERT_EQ(two.size(), 80u + 18 + 64 + 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(powerline::PowerlineProbe::records(c.buffer, c.length), c.frames);
    }
}

class PowerlineLinkLayer : public ::testing::Test {
  protected:
    std::shared_ptr<platform::log::CaptureSink> capture_ =
        std::make_shared<platform::log::CaptureSink>();
    platform::log::ScopedSink sink_ = platform::log::scopedSink(capture_);
};

TEST_F(PowerlineLinkLayer, SendTable) {
    const std::vector<powerline::PowerlineProbe::LabelledFrame> three = {
        {"FIRST", frameOf(60, 1)}, {"SECOND", frameOf(60, 2)}, {"THIRD", frameOf(60, 3)}};
    const std::string down = bpf::errorText(ENETDOWN);
    struct Case {
        const char* name;
        std::vector<powerline::PowerlineProbe::LabelledFrame> frames;
        std::map<std::size_t, int> errors;
        std::optional<std::string> failure;
        std::size_t writeCalls;
        std::vector<std::string> noted;
    };
    const Case cases[] = {
        {"an empty list", {}, {}, std::nullopt, 0, {}},
        {"all written", three, {}, std::nullopt, 3, {}},
        {"the first fails: nothing more is tried",
         three,
         {{0, ENETDOWN}},
         "write FIRST: " + down,
         1,
         {"Error [PowerlineProbe] write FIRST failed: " + down}},
        {"a later one fails: noted and skipped",
         three,
         {{1, ENETDOWN}},
         std::nullopt,
         3,
         {"Error [PowerlineProbe] write SECOND failed: " + down}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture_->clear();
        FakeBPF device;
        device.writeErrors = c.errors;
        powerline::PowerlineProbe::Notes notes;
        auto failure =
            powerline::PowerlineProbe::send(c.frames, FakeBPF::descriptor, notes, device);
        EXPECT_EQ(failure ? std::optional(failure->description) : std::nullopt, c.failure);
        EXPECT_EQ(device.written.size() + c.errors.size(), c.writeCalls);
        EXPECT_EQ(testing::loggedLines(notes), c.noted);
        EXPECT_TRUE(capture_->entries().empty()) << "send logs nothing itself";
    }
}

// A device that writes fewer bytes than the frame has.
class ShortWriteBPF : public FakeBPF {
  public:
    bpf::Result write(int, std::span<const std::uint8_t> frame) override {
        return {static_cast<std::int64_t>(frame.size()) - 1, 0};
    }
};

TEST_F(PowerlineLinkLayer, AShortWriteIsAFailure) {
    ShortWriteBPF device;
    powerline::PowerlineProbe::Notes notes;
    auto failure = powerline::PowerlineProbe::send({{"ONLY", frameOf(60, 1)}}, FakeBPF::descriptor,
                                                   notes, device);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->description, "write ONLY: " + bpf::errorText(EIO));
}

TEST(PowerlineOpenBPF, FirstFreeDevice) {
    const auto allBusy = testing::allDevicesBusy();
    struct Case {
        const char* name;
        std::map<std::string, int> errors;
        int result;
        std::size_t tried;
    };
    const Case cases[] = {
        {"bpf0 free", {}, FakeBPF::descriptor, 1},
        {"bpf0 and bpf1 busy",
         {{"/dev/bpf0", EBUSY}, {"/dev/bpf1", EBUSY}},
         FakeBPF::descriptor,
         3},
        {"bpf0 fails otherwise", {{"/dev/bpf0", EACCES}}, -1, 1},
        {"all busy", allBusy, -1, 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBPF device;
        device.openErrors = c.errors;
        EXPECT_EQ(powerline::PowerlineProbe::openBPF(device), c.result);
        ASSERT_EQ(device.opened.size(), c.tried);
        EXPECT_EQ(device.opened.back(), "/dev/bpf" + std::to_string(c.tried - 1));
    }
}

TEST(PowerlineLinkAddress, FirstSixByteLinkEntryOfTheInterface) {
    const std::vector<std::uint8_t> first = {0x02, 0xAB, 0xCD, 0x00, 0x00, 0x01};
    const std::vector<std::uint8_t> second = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
    bpf::InterfaceAddress inet{"en0", std::vector<std::uint8_t>{16, bpf::familyInet, 0, 0, 10, 0, 0,
                                                                1, 0, 0, 0, 0, 0, 0, 0, 0}};
    bpf::InterfaceAddress noAddress{"en0", std::nullopt};
    struct Case {
        const char* name;
        std::optional<std::vector<bpf::InterfaceAddress>> list;
        std::string interface;
        std::optional<std::string> mac;
    };
    const std::vector<bpf::InterfaceAddress> list = {
        testing::linkEntry("en1", second),
        inet,
        noAddress,
        testing::linkEntry("en0", {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}),
        testing::linkEntry("en0", first),
        testing::linkEntry("en0", second),
        testing::linkEntry("lo0", {}),
    };
    const Case cases[] = {
        {"several entries: the first with 6 bytes", list, "en0", "02:ab:cd:00:00:01"},
        {"another interface", list, "en1", "02:00:00:00:00:02"},
        {"an interface without a hardware address", list, "lo0", std::nullopt},
        {"names match exactly", list, "en", std::nullopt},
        {"no such interface", list, "en9", std::nullopt},
        {"the list cannot be read", std::nullopt, "en0", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBPF device;
        device.addresses = c.list;
        EXPECT_EQ(powerline::PowerlineProbe::linkAddress(c.interface, device), c.mac);
    }
}

TEST(PowerlineChannel, SetUpInOrderWithItsArguments) {
    FakeBPF device;
    auto configured = powerline::PowerlineProbe::setUpChannel(FakeBPF::descriptor, "en0", device);
    ASSERT_TRUE(configured.has_value());
    EXPECT_EQ(*configured, device.confirmedBufferLength);
    EXPECT_EQ(device.ioctls,
              (std::vector<unsigned long>{bpf::BIOCSBLEN, bpf::BIOCSETIF, bpf::BIOCIMMEDIATE,
                                          bpf::BIOCSHDRCMPLT, bpf::BIOCSRTIMEOUT, bpf::BIOCSETF}));
    EXPECT_EQ(device.requestedBufferLength, 65536u);
    std::vector<std::uint8_t> request(32, 0);
    std::memcpy(request.data(), "en0", 3);
    EXPECT_EQ(device.boundRequest, request);
    EXPECT_EQ(device.flags, (std::vector<std::uint32_t>{1, 1}));
    ASSERT_TRUE(device.timeout);
    EXPECT_EQ(device.timeout->seconds, 0);
    EXPECT_EQ(device.timeout->microseconds, 100000);
    const std::vector<std::tuple<int, int, int, std::uint32_t>> filter = {
        {0x28, 0, 0, 12}, {0x15, 0, 1, 0x88E1}, {0x06, 0, 0, 0xFFFFFFFF}, {0x06, 0, 0, 0}};
    ASSERT_EQ(device.program.size(), filter.size());
    for (std::size_t i = 0; i < filter.size(); ++i) {
        const auto& insn = device.program[i];
        EXPECT_EQ(std::make_tuple(int{insn.code}, int{insn.jt}, int{insn.jf}, insn.k), filter[i])
            << "instruction " << i;
    }
    EXPECT_EQ(device.closes, 0);
}

TEST(PowerlineChannel, EachStepFailsWithItsTextAndCloses) {
    const std::string err = bpf::errorText(ENXIO);
    struct Case {
        unsigned long failing;
        std::string text;
    };
    const Case cases[] = {
        {bpf::BIOCSBLEN, "BIOCSBLEN: " + err},
        {bpf::BIOCSETIF, "BIOCSETIF en0: " + err},
        {bpf::BIOCIMMEDIATE, "BIOCIMMEDIATE: " + err},
        {bpf::BIOCSHDRCMPLT, "BIOCSHDRCMPLT: " + err},
        {bpf::BIOCSRTIMEOUT, "BIOCSRTIMEOUT: " + err},
        {bpf::BIOCSETF, "BIOCSETF: " + err},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        FakeBPF device;
        device.ioctlErrors[c.failing] = ENXIO;
        auto configured =
            powerline::PowerlineProbe::setUpChannel(FakeBPF::descriptor, "en0", device);
        ASSERT_TRUE(!configured.has_value());
        EXPECT_EQ(configured.error().description, c.text);
        EXPECT_EQ(device.closes, 1);
        EXPECT_EQ(device.ioctls.back(), c.failing) << "no step after the failing one";
    }
}

TEST(PowerlineChannel, InterfaceNamesUpTo15Bytes) {
    FakeBPF accepted;
    EXPECT_TRUE(
        powerline::PowerlineProbe::setUpChannel(FakeBPF::descriptor, "abcdefghijklmno", accepted)
            .has_value());
    EXPECT_EQ(accepted.boundName, "abcdefghijklmno");

    FakeBPF refused;
    auto configured =
        powerline::PowerlineProbe::setUpChannel(FakeBPF::descriptor, "abcdefghijklmnop", refused);
    ASSERT_TRUE(!configured.has_value());
    EXPECT_EQ(configured.error().description, "interface name too long");
    EXPECT_EQ(refused.ioctls, std::vector<unsigned long>{bpf::BIOCSBLEN});
    EXPECT_EQ(refused.closes, 1);
}

}  // namespace
}  // namespace ulvex
