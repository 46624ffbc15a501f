// readKnownWiFiPlistData: the file's bytes exactly as stored, read in 32 KiB chunks, and each way
// the read can fail.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "unit/netconfig/NetconfigSimulatedMac.h"
#include "wifi/KnownNetworksFile.h"

namespace ulvex {
namespace {

using Bytes = HelperService::Data;
const std::string path = "/Library/Preferences/com.apple.wifi.known-networks.plist";

struct DataAnswer {
    std::optional<Bytes> bytes;
    std::optional<std::string> message;
};

// Calls `invoke` with an OptionalDataReply, which must be called exactly once before it returns.
template <typename Invoke>
DataAnswer dataAnswer(Invoke invoke) {
    int replies = 0;
    DataAnswer got;
    invoke(HelperService::OptionalDataReply(
        [&](std::optional<Bytes> bytes, std::optional<std::string> message) {
            ++replies;
            got = {std::move(bytes), std::move(message)};
        }));
    EXPECT_EQ(replies, 1);
    return got;
}

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// 100 000 bytes in which no run of 256 repeats at the same offset of a 32 KiB chunk.
std::string pattern(std::size_t size) {
    std::string out;
    for (std::size_t i = 0; i < size; ++i)
        out += static_cast<char>((i * 131 + i / 251) & 0xFF);
    return out;
}

class KnownNetworksFile : public testing::NetconfigSimulatedMac {
  protected:
    std::string hostFile() const { return mac.hostPath(path); }
    void write(const std::string& contents) const {
        std::ofstream(hostFile(), std::ios::binary | std::ios::trunc) << contents;
    }
    DataAnswer read() {
        return dataAnswer([&](auto reply) { service.readKnownWiFiPlistData(reply); });
    }
};

TEST_F(KnownNetworksFile, TheStockFileComesBackAsStored) {
    std::ifstream in(hostFile(), std::ios::binary);
    std::ostringstream stored;
    stored << in.rdbuf();
    ASSERT_EQ(stored.str().rfind("bplist00", 0), 0u);
    auto got = read();
    EXPECT_EQ(got.bytes, bytesOf(stored.str()));
    EXPECT_EQ(got.message, std::nullopt);
    EXPECT_EQ(logLines(),
              (std::vector<std::string>{"Default Read " + std::to_string(stored.str().size()) +
                                        " bytes from Wi-Fi-known-networks plist"}));
}

TEST_F(KnownNetworksFile, EachStateOfTheFileGivesItsAnswerAndLogLine) {
    namespace stdfs = std::filesystem;
    const std::string big = pattern(100000);
    struct Case {
        const char* what;
        std::function<void()> setUp;
        std::optional<Bytes> bytes;
        std::optional<std::string> message;
        std::string logLine;
    };
    const std::vector<Case> cases = {
        {"100 000 bytes: whole and in order", [&] { write(big); }, bytesOf(big), std::nullopt,
         "Default Read 100000 bytes from Wi-Fi-known-networks plist"},
        {"empty: zero bytes, present", [&] { write(""); }, Bytes{}, std::nullopt,
         "Default Read 0 bytes from Wi-Fi-known-networks plist"},
        {"missing", [&] { stdfs::remove(hostFile()); }, std::nullopt,
         "File not found at /Library/Preferences/com.apple.wifi.known-networks.plist",
         "Error Plist not present at /Library/Preferences/com.apple.wifi.known-networks.plist"},
        // Root reads past any permission bits: a link that leads nowhere it can open.
        {"cannot be opened",
         [&] {
             stdfs::remove(hostFile());
             stdfs::create_symlink(hostFile(), hostFile());
         },
         std::nullopt, "open() failed: Too many levels of symbolic links",
         "Error open(/Library/Preferences/com.apple.wifi.known-networks.plist) failed: Too many "
         "levels of symbolic links (errno " +
             std::to_string(ELOOP) + ")"},
        {"opens but cannot be read",
         [&] {
             stdfs::remove(hostFile());
             stdfs::create_directory(hostFile());
         },
         std::nullopt, "read() failed: Is a directory",
         "Error read failed: Is a directory (errno " + std::to_string(EISDIR) + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        capture->clear();
        c.setUp();
        auto got = read();
        EXPECT_EQ(got.bytes, c.bytes);
        EXPECT_EQ(got.message, c.message);
        EXPECT_EQ(logLines(), std::vector<std::string>{c.logLine});
    }
}

// A file of the given bytes whose reads can fail; it records every call.
class FakeFile : public wifi::FileCalls {
  public:
    explicit FakeFile(std::string contents) : contents_(std::move(contents)) {}
    std::function<int(int readNumber)> failRead = [](int) { return 0; };
    std::vector<std::string> calls;

    int open(std::string_view macPath) override {
        calls.push_back("open " + std::string(macPath));
        return 0;
    }
    ReadResult read(std::uint8_t* buffer, std::size_t capacity) override {
        calls.push_back("read " + std::to_string(capacity));
        if (int error = failRead(++reads_); error != 0) return {0, error};
        std::size_t count = std::min(capacity, contents_.size() - offset_);
        std::copy_n(contents_.begin() + static_cast<long>(offset_), count, buffer);
        offset_ += count;
        return {count, 0};
    }
    void close() override { calls.push_back("close"); }
    std::string errorText(int number) const override { return std::strerror(number); }

  private:
    std::string contents_;
    std::size_t offset_ = 0;
    int reads_ = 0;
};

TEST(KnownNetworksFileReads, AreOf32KiBUntilOneReturnsNothingThenTheFileIsClosed) {
    const std::string big = pattern(100000);
    FakeFile file(big);
    platform::log::Logger log("test", "Service");
    auto got = dataAnswer([&](auto reply) { wifi::readKnownNetworks(log, file, reply); });
    EXPECT_EQ(got.bytes, bytesOf(big));
    // 3 × 32768 + 1696 bytes, then the read that returns 0.
    const std::vector<std::string> expected = {"open " + path, "read 32768", "read 32768",
                                               "read 32768",   "read 32768", "read 32768",
                                               "close"};
    EXPECT_EQ(file.calls, expected);
}

TEST(KnownNetworksFileReads, AnInterruptedReadFailsWithoutARetryAndStillCloses) {
    FakeFile file(pattern(40000));
    file.failRead = [](int readNumber) { return readNumber == 2 ? EINTR : 0; };
    auto capture = std::make_shared<platform::log::CaptureSink>();
    const auto got = [&] {
        auto sink = platform::log::scopedSink(capture);
        platform::log::Logger log("test", "Service");
        return dataAnswer([&](auto reply) { wifi::readKnownNetworks(log, file, reply); });
    }();
    EXPECT_EQ(got.bytes, std::nullopt);
    EXPECT_EQ(got.message, "read() failed: Interrupted system call");
    EXPECT_EQ(file.calls,
              (std::vector<std::string>{"open " + path, "read 32768", "read 32768", "close"}));
    EXPECT_EQ(capture->messages(), (std::vector<std::string>{"read failed: Interrupted system "
                                                             "call (errno " +
                                                             std::to_string(EINTR) + ")"}));
}

}  // namespace
}  // namespace ulvex
