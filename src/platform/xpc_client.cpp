#include "platform/xpc_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/xpc_socket_path.h"

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds only. The leak check traces the process at exit, which the kernel forbids in
// the installed (set-group-ID) client a user runs; nor can such a run read ASAN_OPTIONS, its
// /proc entries being root's. So there the check is off from the start.
extern "C" const char* __asan_default_options() {
    return ::getauxval(AT_SECURE) != 0 && ::getuid() != 0 ? "detect_leaks=0" : "";
}
#endif

namespace ulvex::platform::xpc {

void closeInheritedDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        // The lowest free number: this very one.
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) ::open("/dev/null", O_RDWR);
    }
    if (::close_range(3, ~0U, 0) == 0) return;
    long last = ::sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < last; ++fd)
        ::close(fd);
}

Expected<std::unique_ptr<RemoteConnection>> RemoteConnection::connect(
    const std::string& serviceName) {
    std::string macPath = serviceSocketPath(serviceName);
    auto address = socketAddress(macPath);
    if (!address) return failWith(std::move(address.error()));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
    int result;
    do {
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address));
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        std::string error = "cannot connect to " + macPath + ": " + std::strerror(errno);
        ::close(fd);
        return fail(std::move(error));
    }
    return std::make_unique<RemoteConnection>(Private{}, fd);
}

RemoteConnection::~RemoteConnection() {
    ::close(fd_);
}

Expected<std::string, RemoteConnection::FrameFailure> RemoteConnection::readFrame(
    std::chrono::steady_clock::time_point deadline) {
    auto invalidated = [](std::string reason) {
        return failWith<FrameFailure>(Invalidated{std::move(reason)});
    };
    for (;;) {
        auto next = reader_.next();
        if (auto* payload = std::get_if<std::string>(&next)) return std::move(*payload);
        if (std::holds_alternative<FrameReader::Oversized>(next))
            return invalidated("the service sent an oversized frame");
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return failWith<FrameFailure>(TimedOut{});
        pollfd wait{fd_, POLLIN, 0};
        int n = ::poll(&wait, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) continue;
        char buffer[64 * 1024];
        ssize_t got = ::recv(fd_, buffer, sizeof(buffer), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) return invalidated("the connection was invalidated");
        if (got < 0)
            return invalidated(std::string("the connection broke: ") + std::strerror(errno));
        reader_.append(std::string_view(buffer, static_cast<std::size_t>(got)));
    }
}

std::optional<Invalidated> RemoteConnection::awaitGreeting(
    std::chrono::steady_clock::duration timeout) {
    std::lock_guard lock(mutex_);
    if (broken_) return broken_;
    if (!nonce_.empty()) return std::nullopt;
    auto frame = readFrame(std::chrono::steady_clock::now() + timeout);
    if (!frame) {
        if (std::holds_alternative<TimedOut>(frame.error()))
            return Invalidated{"no greeting from the service"};
        broken_ = std::get<Invalidated>(frame.error());
        return broken_;
    }
    auto decoded = decodePayload(*frame);
    auto greeting = decoded ? parseGreeting(*decoded) : fail("malformed greeting");
    if (!greeting) {
        broken_ = Invalidated{"the service sent " + greeting.error().message};
        return broken_;
    }
    nonce_ = greeting->nonce;
    return std::nullopt;
}

CallResult RemoteConnection::call(std::string_view selector, const List& arguments,
                                  std::chrono::steady_clock::duration timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    if (auto invalid = awaitGreeting(timeout)) {
        if (invalid->reason == "no greeting from the service") return TimedOut{};
        return *invalid;
    }
    std::lock_guard lock(mutex_);
    if (broken_) return *broken_;
    std::int64_t serial = nextSerial_++;
    if (auto error = sendRaw(encodeCall(Call{nonce_, serial, std::string(selector), arguments}))) {
        broken_ = Invalidated{*error};
        return *broken_;
    }
    for (;;) {
        auto frame = readFrame(deadline);
        if (!frame) {
            if (std::holds_alternative<TimedOut>(frame.error())) return TimedOut{};
            broken_ = std::get<Invalidated>(frame.error());
            return *broken_;
        }
        auto decoded = decodePayload(*frame);
        if (!decoded) {
            broken_ = Invalidated{"the service sent a malformed frame"};
            return *broken_;
        }
        auto reply = parseReply(*decoded);
        if (reply) {
            // A reply to an earlier call that timed out is skipped.
            if (reply->serial == serial) return std::move(reply->values);
            continue;
        }
        broken_ = Invalidated{"the service sent " + reply.error().message};
        return *broken_;
    }
}

std::optional<std::string> RemoteConnection::sendRaw(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::string("the connection broke: ") + std::strerror(errno);
        done += static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

}  // namespace ulvex::platform::xpc
