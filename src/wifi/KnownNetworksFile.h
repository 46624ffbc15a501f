#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/log.h"
#include "service/HelperService.h"

// The system's known-networks property list, handed over as stored: read whole with root's
// rights, never parsed.
namespace ulvex::wifi {

inline constexpr const char* knownNetworksPath =
    "/Library/Preferences/com.apple.wifi.known-networks.plist";
inline constexpr std::size_t readChunkBytes = 32768;
inline constexpr std::size_t initialCapacity = 65536;

// The file calls one read goes through: open once, read until a read returns 0 or fails, close
// once. A test hands in a fake.
class FileCalls {
  public:
    virtual ~FileCalls() = default;
    // 0 when the file is open, else the error number.
    [[nodiscard]] virtual int open(std::string_view macPath) = 0;
    struct ReadResult {
        std::size_t count = 0;  // 0 at the end of the file
        int error = 0;          // the error number when the read failed
    };
    [[nodiscard]] virtual ReadResult read(std::uint8_t* buffer, std::size_t capacity) = 0;
    virtual void close() = 0;
    virtual std::string errorText(int number) const = 0;
};

// The platform's file calls.
std::unique_ptr<FileCalls> platformFileCalls();

// readKnownWiFiPlistData through `calls`, logging on `log`; replies exactly once.
void readKnownNetworks(const platform::log::Logger& log, FileCalls& calls,
                       const HelperService::OptionalDataReply& reply);

}  // namespace ulvex::wifi
