#include "platform/xpc.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/dispatch.h"
#include "platform/memory.h"

namespace ulvex::platform::xpc {
namespace {

// Linux 6.5 and later; older headers lack the names.
constexpr int soPassPidfd = 76;
constexpr int soPeerPidfd = 77;
constexpr int scmPidfd = 0x04;

constexpr int maxReceivedDescriptors = 16;
constexpr std::size_t readChunk = 64 * 1024;

std::string errnoText(int error) {
    return std::strerror(error);
}

void closeDescriptor(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool alive(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    int n = ::poll(&p, 1, 0);
    // A pidfd becomes readable when its process has exited.
    return n == 0;
}

std::optional<pid_t> pidOfPidfd(int pidfd) {
    std::string path = "/proc/self/fdinfo/" + std::to_string(pidfd);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[1024];
    ssize_t n = ::read(fd, buffer, sizeof(buffer) - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    buffer[n] = '\0';
    const char* at = std::strstr(buffer, "\nPid:");
    if (at == nullptr) return std::nullopt;
    long pid = std::strtol(at + 5, nullptr, 10);
    if (pid <= 0) return std::nullopt;
    return static_cast<pid_t>(pid);
}

// On pidfs every pidfd of one process is the same inode, so two pidfds compare by fstat alone;
// on older kernels all pidfds share one anonymous inode and the fdinfo must be read.
constexpr long pidfsMagic = 0x50494446;

bool onPidfs(int pidfd) {
    struct statfs info {};
    return ::fstatfs(pidfd, &info) == 0 && static_cast<long>(info.f_type) == pidfsMagic;
}

// `pinned` is the fstat of the connection's own pidfd when it lives on pidfs.
bool sameProcess(const std::optional<struct stat>& pinned, pid_t pid, int otherPidfd) {
    struct stat other {};
    if (pinned && ::fstat(otherPidfd, &other) == 0)
        return other.st_dev == pinned->st_dev && other.st_ino == pinned->st_ino;
    return pidOfPidfd(otherPidfd) == pid;
}

// The image a live, pinned peer runs now. The pidfd taken at accept keeps the pid from being
// reused while it is alive, so liveness before and after the stat is proof enough per message.
std::optional<codesign::ImageIdentity> pinnedImage(pid_t pid, int pidfd) {
    if (!alive(pidfd)) return std::nullopt;
    struct stat image {};
    std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    if (::stat(exe.c_str(), &image) != 0 || !alive(pidfd)) return std::nullopt;
    return codesign::ImageIdentity{image.st_dev, image.st_ino};
}

// SCM_CREDENTIALS may name any process of the sender's pid namespace when the sender holds
// CAP_SYS_ADMIN over the user namespace owning it, and SCM_PIDFD follows that claim. Any user can
// make such a namespace and start the signed client inside it, so the per-message sender check
// proves something only for a peer in the helper's own pid namespace. A process never leaves
// its pid namespace, so this holds for the connection's life. Fails closed.
bool inOurPidNamespace(pid_t pid) {
    struct stat ours {};
    struct stat theirs {};
    std::string path = "/proc/" + std::to_string(pid) + "/ns/pid";
    return ::stat("/proc/self/ns/pid", &ours) == 0 && ::stat(path.c_str(), &theirs) == 0 &&
           ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino;
}

}  // namespace

const log::Logger& runtimeLog() {
    static const log::Logger logger("com.apple.xpc", "connection");
    return logger;
}

PeerVerifier codesignPeerVerifier() {
    return PeerVerifier{
        [](const codesign::Peer& peer, const codesign::AdmissionDemand& demand) {
            return codesign::verifyPeer(peer, demand);
        },
        // Admission proved at accept that this pidfd names this pid (verifyPeer).
        pinnedImage,
    };
}

// ---- replies ----

struct Reply::State {
    std::weak_ptr<Connection> connection;
    std::weak_ptr<Listener> listener;  // told once the call has ended
    std::int64_t serial = 0;
    std::string selector;
    std::atomic<bool> sent{false};

    void ended() {
        if (auto owner = listener.lock()) owner->callEnded();
    }
    ~State() {
        if (sent.load()) return;
        auto open = connection.lock();
        if (open && !open->isInvalidated())
            runtimeLog().error("No reply was sent for %{public}s", selector);
        ended();
    }
};

void Reply::operator()(List values) const {
    if (state_->sent.exchange(true)) {
        runtimeLog().error("A second reply for %{public}s was dropped", state_->selector);
        return;
    }
    auto connection = state_->connection.lock();
    if (connection && !connection->isInvalidated())
        connection->send(encodeReply(ReplyMessage{state_->serial, std::move(values)}));
    state_->ended();
}

// ---- connections ----

Connection::Connection(Private, int fd, int pidfd, pid_t pid, uid_t euid, gid_t egid,
                       std::shared_ptr<Listener> owner)
    : fd_(fd), pidfd_(pidfd), pid_(pid), euid_(euid), egid_(egid), owner_(std::move(owner)) {}

Connection::~Connection() {
    closeDescriptor(fd_);
    closeDescriptor(pidfd_);
    if (owner_) owner_->forget(this, euid_);
}

void Connection::setCodeSigningRequirement(std::string requirement) {
    requirement_ = std::move(requirement);
    hasRequirement_ = true;
}
void Connection::setClientGroup(gid_t group) {
    clientGroup_ = group;
}
void Connection::setExportedInterface(std::shared_ptr<const ExportedInterface> interface) {
    interface_ = std::move(interface);
}
void Connection::setExportedObject(std::shared_ptr<void> object) {
    object_ = std::move(object);
}
void Connection::setInvalidationHandler(std::function<void()> handler) {
    invalidationHandler_ = std::move(handler);
}
void Connection::setInterruptionHandler(std::function<void()> handler) {
    interruptionHandler_ = std::move(handler);
}
void Connection::resume() {
    resumed_ = true;
}

void Connection::invalidate() {
    if (invalidated_.exchange(true)) return;
    // Wakes the reader; the descriptor itself is closed when the last reference goes.
    ::shutdown(fd_, SHUT_RDWR);
    if (invalidationHandler_) dispatch::async(dispatch::Priority::Default, invalidationHandler_);
}

void Connection::invalidateFor(const std::string& why) {
    if (isInvalidated()) return;
    runtimeLog().error("Invalidating connection from pid %{public}d: %{public}s", pid_, why);
    invalidate();
}

void Connection::send(const std::string& frame) {
    std::lock_guard lock(writeMutex_);
    std::size_t done = 0;
    while (done < frame.size()) {
        ssize_t n = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            invalidate();
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

bool Connection::admitPeer() {
    auto deadline = std::chrono::steady_clock::now() + owner_->limits_.admission;
    if (!hasRequirement_ || clientGroup_ == 0) {
        invalidateFor("no code-signing requirement or client group is set");
        return false;
    }
    bool sameNamespace = inOurPidNamespace(pid_);
    // Alive after the look: the pid was still the peer's.
    if (!alive(pidfd_)) {
        invalidateFor("the peer has already exited");
        return false;
    }
    if (!sameNamespace) {
        invalidateFor("the peer runs in another pid namespace");
        return false;
    }
    if (!owner_->enterAdmission(euid_, deadline)) {
        invalidateFor("no turn in admission before its deadline");
        return false;
    }
    auto verdict = [&] {
        struct Turn {
            Listener& listener;
            uid_t euid;
            ~Turn() { listener.leaveAdmission(euid); }
        } turn{*owner_, euid_};
        return owner_->verifier_.verify(
            codesign::Peer{pid_, pidfd_, egid_},
            codesign::AdmissionDemand{requirement_, clientGroup_, deadline});
    }();
    if (!verdict) {
        invalidateFor("peer refused: " + verdict.error().reason);
        return false;
    }
    image_ = verdict->image;
    struct stat pinned {};
    if (onPidfs(pidfd_) && ::fstat(pidfd_, &pinned) == 0) pidfdStatus_ = pinned;
    nonce_.resize(nonceBytes);
    if (::getrandom(nonce_.data(), nonce_.size(), 0) != static_cast<ssize_t>(nonce_.size())) {
        invalidateFor("no random nonce: " + errnoText(errno));
        return false;
    }
    send(encodeGreeting(nonce_));
    return !isInvalidated();
}

bool Connection::readerCheck(const void* header, std::string& why) {
    const auto* message = static_cast<const msghdr*>(header);
    bool passedDescriptors = false;
    std::optional<pid_t> sender;
    std::optional<bool> pidfdMatches;
    for (cmsghdr* c = CMSG_FIRSTHDR(message); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr*>(message), c)) {
        if (c->cmsg_level != SOL_SOCKET) continue;
        std::size_t payload = c->cmsg_len - CMSG_LEN(0);
        if (c->cmsg_type == SCM_RIGHTS) {
            // Never keep what a client slips in beside its data.
            for (std::size_t i = 0; i + sizeof(int) <= payload; i += sizeof(int)) {
                int received;
                std::memcpy(&received, CMSG_DATA(c) + i, sizeof(int));
                ::close(received);
            }
            passedDescriptors = true;
        } else if (c->cmsg_type == SCM_CREDENTIALS && payload >= sizeof(ucred)) {
            ucred credentials;
            std::memcpy(&credentials, CMSG_DATA(c), sizeof(credentials));
            sender = credentials.pid;
        } else if (c->cmsg_type == scmPidfd && payload >= sizeof(int)) {
            int received;
            std::memcpy(&received, CMSG_DATA(c), sizeof(int));
            pidfdMatches = sameProcess(pidfdStatus_, pid_, received);
            ::close(received);
        }
    }
    if ((message->msg_flags & MSG_CTRUNC) != 0) {
        why = "control data truncated";
        return false;
    }
    if (passedDescriptors) {
        why = "descriptors passed on the connection";
        return false;
    }
    if (!sender || *sender != pid_) {
        why = "data written by pid " + std::to_string(sender.value_or(0)) +
              ", not by the verified peer";
        return false;
    }
    if (pidfdMatches && !*pidfdMatches) {
        why = "data written by another process than the verified peer";
        return false;
    }
    auto image = owner_->verifier_.currentImage(pid_, pidfd_);
    if (!image) {
        why = "the verified peer is gone";
        return false;
    }
    if (!(*image == image_)) {
        why = "the peer no longer runs the verified executable";
        return false;
    }
    return true;
}

bool Connection::handleFrame(const std::string& payload, std::string& why) {
    auto decoded = decodePayload(payload);
    if (!decoded) {
        why = decoded.error().message;
        return false;
    }
    auto parsed = parseCall(std::move(*decoded));
    if (!parsed) {
        why = parsed.error().message;
        return false;
    }
    auto& call = *parsed;
    // Constant-time comparison: the nonce is the proof the sender read the greeting.
    unsigned char difference = call.nonce.size() == nonce_.size() ? 0 : 1;
    for (std::size_t i = 0; i < nonce_.size() && i < call.nonce.size(); ++i)
        difference |= call.nonce[i] ^ nonce_[i];
    if (difference != 0) {
        why = "call without the connection's nonce";
        return false;
    }
    if (!interface_) {
        why = "no exported interface";
        return false;
    }
    auto prepared = interface_->invocation(object_, call.selector, std::move(call.arguments));
    if (!prepared) {
        why = prepared.error().message;
        return false;
    }
    if (!owner_->callTaken()) {
        why = "the helper is ending and takes no new call";
        return false;
    }
    auto state = std::make_shared<Reply::State>();
    state->connection = weak_from_this();
    state->listener = owner_;
    state->serial = call.serial;
    state->selector = call.selector;
    // The connection's reader thread is its serial queue: calls run one at a time in arrival
    // order, and the long methods move themselves to the global queue. Handing each call to
    // another thread cost more than the call itself.
    (*prepared)(Reply(std::move(state)));
    return true;
}

void Connection::serve() {
    if (!admitPeer()) return;
    FrameReader reader(maxClientFrameBytes);
    // Left unfilled: only what recvmsg wrote is read, and a fresh thread's arena would fault in
    // every page of a filled buffer before the first call.
    auto buffer = std::make_unique_for_overwrite<char[]>(readChunk);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int)) +
                                  CMSG_SPACE(sizeof(int) * maxReceivedDescriptors)];
    // Between frames a connection may idle; once a frame has begun it must end in time. The
    // receive timeout is set only while a frame is incomplete, so a call that arrives whole (the
    // usual case) costs nothing more.
    using Clock = std::chrono::steady_clock;
    const auto frameLimit = owner_->limits_.frame;
    const auto noFrameBegun = Clock::time_point::max();
    auto frameDue = noFrameBegun;
    const auto waitAtMost = [this](Clock::duration left) {
        auto micros = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
        if (left.count() > 0) micros = std::max<long long>(micros, 1000);
        timeval timeout{static_cast<time_t>(micros / 1000000),
                        static_cast<suseconds_t>(micros % 1000000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    };
    while (!isInvalidated()) {
        iovec io{buffer.get(), readChunk};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        ssize_t n = ::recvmsg(fd_, &message, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && frameDue != noFrameBegun) {
            auto now = Clock::now();
            if (now >= frameDue) {
                invalidateFor("a frame was not finished within " +
                              std::to_string(frameLimit.count()) + " ms");
                return;
            }
            waitAtMost(frameDue - now);
            continue;
        }
        if (n <= 0) {
            // The client closed its end (or the connection was invalidated here).
            invalidate();
            return;
        }
        std::string why;
        if (!readerCheck(&message, why)) {
            invalidateFor(why);
            return;
        }
        reader.append(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
        bool finished = false;
        for (;;) {
            auto next = reader.next();
            if (std::holds_alternative<std::monostate>(next)) break;
            if (auto* oversized = std::get_if<FrameReader::Oversized>(&next)) {
                invalidateFor("frame of " + std::to_string(oversized->length) +
                              " bytes is over the limit");
                return;
            }
            if (!handleFrame(std::get<std::string>(next), why)) {
                invalidateFor(why);
                return;
            }
            finished = true;
        }
        if (reader.empty()) {
            if (frameDue != noFrameBegun) waitAtMost(Clock::duration::zero());
            frameDue = noFrameBegun;
        } else {
            auto now = Clock::now();
            if (frameDue == noFrameBegun || finished) frameDue = now + frameLimit;
            waitAtMost(frameDue - now);
        }
    }
}

// ---- listener ----

Listener::Listener(Private, int fd, std::string serviceName)
    : fd_(fd),
      serviceName_(std::move(serviceName)),
      verifier_(codesignPeerVerifier()),
      log_("com.apple.xpc", "listener") {}

Listener::~Listener() {
    if (thread_ && thread_->joinable()) {
        if (thread_->get_id() == std::this_thread::get_id()) {
            thread_->detach();
        } else {
            thread_->join();
        }
    }
    closeDescriptor(fd_);
    closeDescriptor(wakeRead_);
    closeDescriptor(wakeWrite_);
}

Expected<std::shared_ptr<Listener>> Listener::machService(const std::string& name) {
    const char* fds = std::getenv("LISTEN_FDS");
    const char* pid = std::getenv("LISTEN_PID");
    if (fds != nullptr && pid != nullptr && std::atol(pid) == static_cast<long>(::getpid()) &&
        std::atoi(fds) >= 1) {
        // Handed over by the on-demand starter as descriptor 3; the tools the helper runs must
        // not inherit it, nor the variables that name it.
        ::unsetenv("LISTEN_FDS");
        ::unsetenv("LISTEN_PID");
        ::unsetenv("LISTEN_FDNAMES");
        int fd = 3;
        int accepting = 0;
        socklen_t length = sizeof(accepting);
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) != 0 || !accepting)
            return fail("descriptor 3 handed over is not a listening socket");
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        return Expected<std::shared_ptr<Listener>>(std::make_shared<Listener>(Private{}, fd, name));
    }

    std::string macPath = socketPath(name);
    auto address = socketAddress(macPath);
    if (!address) return failWith(std::move(address.error()));
    const std::string path = address->sun_path;
    struct stat existing;
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) return fail(macPath + " exists and is not a socket");
        ::unlink(path.c_str());
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket: " + errnoText(errno));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
        std::string error = "bind " + macPath + ": " + errnoText(errno);
        ::close(fd);
        return fail(std::move(error));
    }
    // Any local user may connect; admission is by code signature.
    if (::chmod(path.c_str(), 0666) != 0 || ::listen(fd, 128) != 0) {
        std::string error = "listen " + macPath + ": " + errnoText(errno);
        ::close(fd);
        return fail(std::move(error));
    }
    return Expected<std::shared_ptr<Listener>>(std::make_shared<Listener>(Private{}, fd, name));
}

void Listener::setDelegate(std::weak_ptr<ListenerDelegate> delegate) {
    delegate_ = std::move(delegate);
}

void Listener::setPeerVerifier(PeerVerifier verifier) {
    verifier_ = std::move(verifier);
}

void Listener::setLimits(ServiceLimits limits) {
    limits_ = limits;
}

bool Listener::enterAdmission(uid_t euid, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(admissionMutex_);
    const auto usersTurns = [&] {
        auto found = admittingPerUser_.find(euid);
        return found == admittingPerUser_.end() ? 0 : found->second;
    };
    bool turn = admissionTurn_.wait_until(lock, deadline, [&] {
        return stopped_.load() || (admitting_ < limits_.admissions &&
                                   (euid == 0 || usersTurns() < limits_.admissionsPerUser));
    });
    if (!turn || stopped_.load()) return false;
    ++admitting_;
    ++admittingPerUser_[euid];
    return true;
}

void Listener::leaveAdmission(uid_t euid) {
    {
        std::lock_guard lock(admissionMutex_);
        --admitting_;
        if (--admittingPerUser_[euid] <= 0) admittingPerUser_.erase(euid);
    }
    admissionTurn_.notify_all();
}

void Listener::resume(std::function<void()> resumed) {
    if (thread_) return;
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        log_.error("Listener cannot start: %{public}s", errnoText(errno));
        return;
    }
    wakeRead_ = pipeEnds[0];
    wakeWrite_ = pipeEnds[1];
    // The loop keeps the listener alive until invalidate() ends it.
    thread_ = std::make_unique<std::thread>(
        [self = shared_from_this(), resumed = std::move(resumed)] { self->acceptLoop(resumed); });
}

void Listener::stopAcceptLoop() {
    std::lock_guard lock(threadMutex_);
    if (!thread_ || !thread_->joinable()) return;
    char byte = 0;
    [[maybe_unused]] ssize_t n = ::write(wakeWrite_, &byte, 1);
    if (thread_->get_id() != std::this_thread::get_id()) {
        thread_->join();
    } else {
        thread_->detach();
    }
}

void Listener::stopTakingCalls() {
    {
        // Once this holds, the loop accepts nothing more, even before it has ended.
        std::lock_guard accepting(acceptMutex_);
        std::lock_guard lock(callsMutex_);
        takingCalls_ = false;
    }
    stopAcceptLoop();
}

bool Listener::callTaken() {
    std::lock_guard lock(callsMutex_);
    if (!takingCalls_.load()) return false;
    ++callsRunning_;
    return true;
}

void Listener::callEnded() {
    {
        std::lock_guard lock(callsMutex_);
        --callsRunning_;
    }
    callsEnded_.notify_all();
}

bool Listener::waitUntilIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(callsMutex_);
    return callsEnded_.wait_for(lock, timeout, [this] { return callsRunning_ <= 0; });
}

void Listener::invalidate() {
    if (stopped_.exchange(true)) return;
    {
        // Connections waiting for a turn in admission give up.
        std::lock_guard lock(admissionMutex_);
    }
    admissionTurn_.notify_all();
    stopAcceptLoop();
    std::vector<std::shared_ptr<Connection>> open;
    {
        std::lock_guard lock(mutex_);
        for (auto& entry : connections_)
            if (auto connection = entry.second.lock()) open.push_back(std::move(connection));
    }
    for (auto& connection : open)
        connection->invalidate();
}

void Listener::forget(Connection* connection, uid_t euid) {
    {
        std::lock_guard lock(mutex_);
        --live_;
        if (--perUser_[euid] <= 0) perUser_.erase(euid);
        // Compared by address: locking here could end another connection under this mutex.
        std::erase_if(connections_,
                      [connection](const auto& entry) { return entry.first == connection; });
        if (live_.load() > 0) return;
    }
    // The last client gone: the allocator keeps what every connection's thread freed, arena by
    // arena, for reuse; an idle helper hands it back and is as small as before the load.
    memory::releaseFree();
}

void Listener::acceptLoop(const std::function<void()>& resumed) {
    if (resumed) resumed();
    for (;;) {
        pollfd waits[2] = {{fd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        int n = ::poll(waits, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (stopped_.load() || (waits[1].revents & POLLIN) != 0) return;
        if ((waits[0].revents & POLLIN) == 0) continue;
        std::lock_guard accepting(acceptMutex_);
        if (!takingCalls_.load()) return;
        int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        accepted(fd);
    }
}

void Listener::accepted(int fd) {
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        log_.error("Refused a connection: no peer credentials (%{public}s)", errnoText(errno));
        ::close(fd);
        return;
    }
    // Fail closed: without a pidfd nothing pins the connection to one process.
    int pidfd = -1;
    length = sizeof(pidfd);
    if (::getsockopt(fd, SOL_SOCKET, soPeerPidfd, &pidfd, &length) != 0 || pidfd < 0) {
        log_.error("Refused a connection from pid %{public}d: no pidfd (%{public}s)", peer.pid,
                   errnoText(errno));
        ::close(fd);
        return;
    }
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    int userConnections = 0;
    {
        std::lock_guard lock(mutex_);
        if (auto found = perUser_.find(peer.uid); found != perUser_.end())
            userConnections = found->second;
    }
    if (live_.load() >= limits_.connections) {
        log_.error("Refused a connection from pid %{public}d: %{public}d connections open",
                   peer.pid, limits_.connections);
        ::close(pidfd);
        ::close(fd);
        return;
    }
    if (peer.uid != 0 && userConnections >= limits_.connectionsPerUser) {
        log_.error(
            "Refused a connection from pid %{public}d: user %{public}u has %{public}d "
            "connections open",
            peer.pid, static_cast<unsigned>(peer.uid), userConnections);
        ::close(pidfd);
        ::close(fd);
        return;
    }
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
    // Offered by newer kernels: a pidfd of the sender beside each read.
    ::setsockopt(fd, SOL_SOCKET, soPassPidfd, &on, sizeof(on));
    timeval sendTimeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof(sendTimeout));

    auto connection = std::make_shared<Connection>(Connection::Private{}, fd, pidfd, peer.pid,
                                                   peer.uid, peer.gid, shared_from_this());
    {
        std::lock_guard lock(mutex_);
        ++live_;
        ++perUser_[peer.uid];
        connections_.emplace_back(connection.get(), connection);
    }
    auto delegate = delegate_.lock();
    bool accept = delegate && delegate->shouldAcceptNewConnection(*this, connection);
    if (!accept || !connection->resumed_.load()) {
        connection->invalidate();
        return;
    }
    try {
        std::thread([connection] {
            // Named, so a look at the helper's threads tells its connections apart.
            ::pthread_setname_np(::pthread_self(), "xpc connection");
            connection->serve();
        }).detach();
    } catch (const std::system_error&) {
        // Out of threads: this client is turned away; the listener goes on.
        connection->invalidate();
    }
}

[[noreturn]] void runMainLoop() {
    for (;;)
        ::pause();
}

}  // namespace ulvex::platform::xpc
