// readKnownWiFiPlistData: the known-networks file's bytes, read in 32 KiB chunks.
#include "wifi/KnownNetworksFile.h"

#include <cerrno>
#include <optional>
#include <vector>

#include "platform/fs_readonly.h"
#include "service/ReplyOutcome.h"

namespace ulvex::wifi {
namespace {

class PlatformFileCalls : public FileCalls {
  public:
    int open(std::string_view macPath) override {
        auto opened = platform::fs::ReadOnlyFile::open(macPath);
        if (!opened) return opened.error();
        file_.emplace(std::move(*opened));
        return 0;
    }
    ReadResult read(std::uint8_t* buffer, std::size_t capacity) override {
        if (!file_) return {0, EBADF};
        auto got = file_->read(buffer, capacity);
        return {got.count, got.error};
    }
    void close() override { file_.reset(); }
    std::string errorText(int number) const override { return platform::fs::errorText(number); }

  private:
    std::optional<platform::fs::ReadOnlyFile> file_;
};

}  // namespace

std::unique_ptr<FileCalls> platformFileCalls() {
    return std::make_unique<PlatformFileCalls>();
}

namespace {

using service::LogLine;
using DataOutcome =
    service::Outcome<std::optional<HelperService::Data>, std::optional<std::string>>;

DataOutcome unread(LogLine line, std::string message) {
    return DataOutcome({std::move(line)}, std::nullopt, std::move(message));
}

// The file's bytes, or why they could not be read; the file is closed by then.
DataOutcome knownNetworksOutcome(FileCalls& calls) {
    if (int error = calls.open(knownNetworksPath); error != 0) {
        if (error == ENOENT) {
            return unread(
                LogLine::error("Plist not present at %{public}s", std::string(knownNetworksPath)),
                std::string("File not found at ") + knownNetworksPath);
        }
        auto text = calls.errorText(error);
        return unread(LogLine::error("open(%{public}s) failed: %{public}s (errno %d)",
                                     std::string(knownNetworksPath), text, error),
                      "open() failed: " + text);
    }
    HelperService::Data bytes;
    bytes.reserve(initialCapacity);
    std::vector<std::uint8_t> chunk(readChunkBytes);
    for (;;) {
        auto got = calls.read(chunk.data(), chunk.size());
        if (got.error != 0) {
            auto text = calls.errorText(got.error);
            calls.close();
            return unread(LogLine::error("read failed: %{public}s (errno %d)", text, got.error),
                          "read() failed: " + text);
        }
        if (got.count == 0) break;
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<long>(got.count));
    }
    calls.close();
    auto line = LogLine::notice("Read %ld bytes from Wi-Fi-known-networks plist",
                                static_cast<std::int64_t>(bytes.size()));
    return DataOutcome({std::move(line)}, std::move(bytes), std::nullopt);
}

}  // namespace

void readKnownNetworks(const platform::log::Logger& log, FileCalls& calls,
                       const HelperService::OptionalDataReply& reply) {
    knownNetworksOutcome(calls).report(log, reply);
}

}  // namespace ulvex::wifi

namespace ulvex {

void HelperService::readKnownWiFiPlistData(OptionalDataReply reply) {
    auto calls = wifi::platformFileCalls();
    wifi::readKnownNetworks(log, *calls, reply);
}

}  // namespace ulvex
