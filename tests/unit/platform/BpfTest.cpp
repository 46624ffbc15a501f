// BPF devices on Linux: which device is free, and frames through a device on a veth segment of
// the test's own (filter, record layout, writes exactly as given, the read timeout).
#include "platform/bpf.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "platform/paths.h"
#include "support/LinkSegment.h"
#include "support/PrivateTree.h"

namespace ulvex {
namespace {

namespace bpf = platform::bpf;
using Bytes = std::vector<std::uint8_t>;

class PlatformBPF : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "raw packet sockets need root";
        ASSERT_TRUE(root_ = testing::privateSystemRoot("bpf"));
    }
    std::unique_ptr<testing::PrivateTree> root_;
};

TEST_F(PlatformBPF, ADeviceIsBusyWhileItIsHeld) {
    auto& system = bpf::machine();
    auto first = system.open("/dev/bpf0");
    ASSERT_FALSE(first.failed()) << bpf::errorText(first.error);
    EXPECT_EQ(system.open("/dev/bpf0").error, EBUSY);
    auto second = system.open("/dev/bpf1");
    ASSERT_FALSE(second.failed());
    system.close(static_cast<int>(first.value));
    auto again = system.open("/dev/bpf0");
    EXPECT_FALSE(again.failed()) << "free once closed";
    system.close(static_cast<int>(again.value));
    system.close(static_cast<int>(second.value));
    for (const char* path : {"/dev/bpf256", "/dev/bpf01", "/dev/bpf", "/dev/null"})
        EXPECT_EQ(system.open(path).error, ENOENT) << path;
}

// Device N on `interface` as the probe configures it, with header completeness as given.
int channel(int device, const std::string& interface, std::uint32_t headerComplete,
            std::uint32_t& length) {
    auto& system = bpf::machine();
    auto opened = system.open("/dev/bpf" + std::to_string(device));
    if (opened.failed()) return -1;
    int fd = static_cast<int>(opened.value);
    length = 65536;
    bpf::InterfaceRequest request{};
    std::memcpy(request.name, interface.c_str(), interface.size());
    std::uint32_t on = 1;
    bpf::TimeValue timeout{0, 100000};
    const bpf::Instruction filter[] = {
        {0x28, 0, 0, 12}, {0x15, 0, 1, 0x88E1}, {0x06, 0, 0, 0xFFFFFFFF}, {0x06, 0, 0, 0}};
    bpf::Program program{4, filter};
    bool ok = !system.ioctl(fd, bpf::BIOCSBLEN, &length).failed() &&
              !system.ioctl(fd, bpf::BIOCSETIF, &request).failed() &&
              !system.ioctl(fd, bpf::BIOCIMMEDIATE, &on).failed() &&
              !system.ioctl(fd, bpf::BIOCSHDRCMPLT, &headerComplete).failed() &&
              !system.ioctl(fd, bpf::BIOCSRTIMEOUT, &timeout).failed() &&
              !system.ioctl(fd, bpf::BIOCSETF, &program).failed();
    if (!ok) {
        system.close(fd);
        return -1;
    }
    return fd;
}

Bytes frame(std::uint16_t etherType, std::size_t length, std::uint8_t fill) {
    Bytes f = {0x02,
               0,
               0,
               0,
               0,
               0x01,
               0x02,
               0x99,
               0x99,
               0x99,
               0x99,
               0x99,
               static_cast<std::uint8_t>(etherType >> 8),
               static_cast<std::uint8_t>(etherType)};
    f.resize(length, fill);
    return f;
}

template <typename T>
T at(const Bytes& buffer, std::size_t offset) {
    T value;
    std::memcpy(&value, buffer.data() + offset, sizeof value);
    return value;
}

TEST_F(PlatformBPF, FramesArriveAsRecordsOfHomePlugAVOnly) {
    testing::LinkSegment segment;
    if (auto why = segment.unavailable()) GTEST_SKIP() << *why;
    segment.runInside([&] {
        auto& system = bpf::machine();
        std::uint32_t length = 0, farLength = 0;
        int near = channel(0, segment.probeEnd(), 1, length);
        int far = channel(1, segment.adapterEnd(), 0, farLength);
        ASSERT_GE(near, 0);
        ASSERT_GE(far, 0);
        EXPECT_EQ(length, 65536u);
        Bytes buffer(length);
        Bytes farMAC;
        auto entries = system.interfaceAddresses();
        ASSERT_TRUE(entries);
        for (const auto& entry : *entries)
            if (entry.name == segment.adapterEnd() && entry.address &&
                (*entry.address)[1] == bpf::familyLink) {
                const Bytes& a = *entry.address;
                ASSERT_EQ(a[5], segment.adapterEnd().size());
                ASSERT_EQ(a[6], 6);
                farMAC.assign(a.begin() + 8 + a[5], a.begin() + 8 + a[5] + 6);
            }
        ASSERT_EQ(farMAC.size(), 6u);

        // Nothing there: a read returns no bytes after the read timeout.
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(system.read(near, buffer).value, 0);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(95));

        const Bytes first = frame(0x88E1, 60, 0xAA), other = frame(0x0800, 60, 0xCC),
                    second = frame(0x88E1, 61, 0xBB);
        for (const auto& f : {first, other, second})
            ASSERT_EQ(system.write(far, f).value, static_cast<std::int64_t>(f.size()));

        Bytes records;
        for (int reads = 0; reads < 10 && records.size() < 80 + 18 + 61; ++reads) {
            auto got = system.read(near, buffer);
            ASSERT_FALSE(got.failed()) << bpf::errorText(got.error);
            records.insert(records.end(), buffer.begin(), buffer.begin() + got.value);
        }
        // Capture length at 8, original length at 12, header length at 16; the next record on
        // the next 4-byte bound (18 + 60 = 78 -> 80); the IPv4 frame filtered out.
        ASSERT_EQ(records.size(), 80u + 18 + 61 + 1);
        EXPECT_EQ(at<std::uint32_t>(records, 8), 60u);
        EXPECT_EQ(at<std::uint32_t>(records, 12), 60u);
        EXPECT_EQ(at<std::uint16_t>(records, 16), 18u);
        // The far device writes without header completeness: it puts in its own address.
        Bytes expected = first;
        std::copy(farMAC.begin(), farMAC.end(), expected.begin() + 6);
        EXPECT_EQ(Bytes(records.begin() + 18, records.begin() + 78), expected);
        EXPECT_EQ(at<std::uint32_t>(records, 80 + 8), 61u);
        EXPECT_EQ(at<std::uint16_t>(records, 80 + 16), 18u);

        // From the near device (header complete) the frame arrives exactly as written.
        ASSERT_EQ(system.write(near, first).value, 60);
        Bytes farBuffer(farLength);
        auto got = system.read(far, farBuffer);
        ASSERT_GT(got.value, 18);
        EXPECT_EQ(Bytes(farBuffer.begin() + 18, farBuffer.begin() + 78), first);
        system.close(near);
        system.close(far);
    });
}

}  // namespace
}  // namespace ulvex
