#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "platform/codesign_peer.h"
#include "platform/log.h"
#include "platform/xpc_wire.h"

// The Mach service of the helper: a listener, its connections, the exported object of each, the
// code-signing requirement checked for every message, invalidation and interruption handlers and
// replies that may be sent from any thread.
//
// On Linux the service is a Unix stream socket at "/var/run/" + NAME + ".socket" under the system
// root (mode 0666), or the one the on-demand starter hands over (LISTEN_FDS). Admission pins each
// connection to the process that opened it:
//   1. at accept, the peer's pidfd and euid; no pidfd, a peer already gone, or one in another
//      pid namespace (where its writers could claim its pid) is refused;
//   2. the peer's current executable is verified against the requirement before a byte is read;
//   3. only then a greeting with a fresh 128-bit nonce is sent; every call must carry it, so
//      bytes queued before the greeting (by an image that later exec'd the client) never count;
//   4. every read must come from that same process, alive, running the verified image; a
//      descriptor passed along with the data invalidates the connection.
// Left open: a correctly signed client that execs untrusted code while leaking its descriptor.
namespace ulvex::platform::xpc {

inline constexpr int maxConnections = 64;

// How a peer is proven; the codesign module's by default. Tests hand in their own.
struct PeerVerifier {
    std::function<codesign::PeerVerification(pid_t pid, int pidfd, std::string_view requirement)>
        verify;
    std::function<std::optional<codesign::ImageIdentity>(pid_t pid, int pidfd)> currentImage;
};
PeerVerifier codesignPeerVerifier();

// The reply callback of one message: the first call sends, later calls are ignored. Safe to
// copy and to call from any thread; a reply to an invalidated connection goes nowhere.
class Reply {
  public:
    struct State;
    explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void operator()(List values) const;

  private:
    std::shared_ptr<State> state_;
};

// A message bound to the exported object, ready to run on the connection's queue.
using Invocation = std::function<void(Reply)>;

// What the exported object offers: turns a selector and its wire arguments into an invocation,
// or says why the message is refused (a selector it does not offer, arguments of the wrong
// type). A refused message invalidates its connection.
class ExportedInterface {
  public:
    virtual ~ExportedInterface() = default;
    virtual std::variant<Invocation, std::string> invocation(const std::shared_ptr<void>& object,
                                                             std::string_view selector,
                                                             List arguments) const = 0;
};

class Listener;

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Set before resume().
    void setCodeSigningRequirement(std::string requirement);
    void setExportedInterface(std::shared_ptr<const ExportedInterface> interface);
    void setExportedObject(std::shared_ptr<void> object);
    void setInvalidationHandler(std::function<void()> handler);
    void setInterruptionHandler(std::function<void()> handler);
    void resume();

    // Ends the connection; the invalidation handler runs once, on a global queue.
    void invalidate();
    bool isInvalidated() const { return invalidated_.load(); }

    uid_t effectiveUserIdentifier() const { return euid_; }
    pid_t processIdentifier() const { return pid_; }
    const std::shared_ptr<void>& exportedObject() const { return object_; }

  private:
    friend class Listener;
    friend class Reply;
    struct Private {};

  public:
    Connection(Private, int fd, int pidfd, pid_t pid, uid_t euid, std::shared_ptr<Listener> owner);

  private:
    void serve();
    bool admitPeer();
    bool readerCheck(const void* messageHeader, std::string& why);
    bool handleFrame(const std::string& payload, std::string& why);
    void send(const std::string& frame);
    void fail(const std::string& why);

    int fd_;
    int pidfd_;
    pid_t pid_;
    uid_t euid_;
    std::shared_ptr<Listener> owner_;
    std::string requirement_;
    bool hasRequirement_ = false;
    std::shared_ptr<const ExportedInterface> interface_;
    std::shared_ptr<void> object_;
    std::function<void()> invalidationHandler_;
    std::function<void()> interruptionHandler_;
    std::atomic<bool> resumed_{false};
    std::atomic<bool> invalidated_{false};
    std::mutex writeMutex_;
    Bytes nonce_;
    codesign::ImageIdentity image_;
    std::optional<struct stat> pidfdStatus_;
};

class ListenerDelegate {
  public:
    virtual ~ListenerDelegate() = default;
    virtual bool shouldAcceptNewConnection(Listener& listener,
                                           const std::shared_ptr<Connection>& connection) = 0;
};

class Listener : public std::enable_shared_from_this<Listener> {
  public:
    // The socket handed over by the on-demand starter when there is one, else a new socket
    // for the service under the system root.
    static std::variant<std::shared_ptr<Listener>, std::string> machService(
        const std::string& name);

    // macOS path of a service's socket.
    static std::string socketPath(const std::string& serviceName);

    ~Listener();

    // Held weakly, as the delegate of a Mach service listener is.
    void setDelegate(std::weak_ptr<ListenerDelegate> delegate);
    void setPeerVerifier(PeerVerifier verifier);
    void resume();
    // Stops accepting and invalidates every open connection (tests, shutdown).
    void invalidate();

    int openConnections() const { return live_.load(); }

    struct Private {};
    Listener(Private, int fd, std::string serviceName);

  private:
    friend class Connection;
    void acceptLoop();
    void accepted(int fd);
    void forget(Connection* connection);

    int fd_;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::string serviceName_;
    std::weak_ptr<ListenerDelegate> delegate_;
    PeerVerifier verifier_;
    std::atomic<int> live_{0};
    std::atomic<bool> stopped_{false};
    std::mutex mutex_;
    std::vector<std::pair<Connection*, std::weak_ptr<Connection>>> connections_;
    std::unique_ptr<std::thread> thread_;
    log::Logger log_;
};

// The runtime's own log lines (admission refusals, malformed messages).
const log::Logger& runtimeLog();

// The main run loop: never returns.
[[noreturn]] void runMainLoop();

}  // namespace ulvex::platform::xpc
