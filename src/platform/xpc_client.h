#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/expected.h"
#include "platform/xpc_wire.h"

// The client's end of the service stand-in: one connection to the helper's socket. Its
// descriptor is close-on-exec, so a program the client starts never inherits it.
namespace ulvex::platform::xpc {

// The connection is gone (refused, closed by the service or broken); `reason` says how.
struct Invalidated {
    std::string reason;
};
// No reply within the time allowed.
struct TimedOut {};

using CallResult = std::variant<List, Invalidated, TimedOut>;

// For the client's start: closes every descriptor its starter left open beyond the standard
// three, and opens those on /dev/null when they are missing, so that nothing inherited is ever
// written to and the connection can never become a standard stream.
void closeInheritedDescriptors();

class RemoteConnection {
  public:
    // Connects to the socket of the service `serviceName` under the system root. The greeting is
    // awaited by the first call, within that call's time.
    [[nodiscard]] static Expected<std::unique_ptr<RemoteConnection>> connect(
        const std::string& serviceName);

    ~RemoteConnection();
    RemoteConnection(const RemoteConnection&) = delete;
    RemoteConnection& operator=(const RemoteConnection&) = delete;

    // Sends one call and waits for its reply. Calls on one connection take turns.
    [[nodiscard]] CallResult call(std::string_view selector, const List& arguments,
                                  std::chrono::steady_clock::duration timeout);

    // Waits for the greeting; an absent result means it arrived (or had already).
    [[nodiscard]] std::optional<Invalidated> awaitGreeting(
        std::chrono::steady_clock::duration timeout);
    const Bytes& nonce() const { return nonce_; }

    // Test seams: raw bytes on the connection, and the descriptor itself.
    [[nodiscard]] std::optional<std::string> sendRaw(std::string_view bytes);
    int descriptor() const { return fd_; }

    struct Private {};
    RemoteConnection(Private, int fd) : fd_(fd), reader_(maxServiceFrameBytes) {}

  private:
    // The next frame's payload before the deadline, or why there is none.
    using FrameFailure = std::variant<Invalidated, TimedOut>;
    [[nodiscard]] Expected<std::string, FrameFailure> readFrame(
        std::chrono::steady_clock::time_point deadline);

    int fd_;
    std::mutex mutex_;
    FrameReader reader_;
    Bytes nonce_;
    std::optional<Invalidated> broken_;
    std::int64_t nextSerial_ = 1;
};

}  // namespace ulvex::platform::xpc
