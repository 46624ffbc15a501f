#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "platform/codesign_peer.h"
#include "platform/expected.h"
#include "platform/log.h"
#include "platform/xpc_socket_path.h"
#include "platform/xpc_wire.h"

// The Mach service of the helper: a listener, its connections, the exported object of each, the
// code-signing requirement checked for every message, invalidation and interruption handlers and
// replies that may be sent from any thread.
//
// On Linux the service is a Unix stream socket at "/var/run/" + NAME + ".socket" under the system
// root (mode 0666), or the one the on-demand starter hands over (LISTEN_FDS). Admission pins each
// connection to the process that opened it and proves that process before reading a byte:
//   1. at accept, the peer's pidfd, euid and egid (SO_PEERCRED); no pidfd, a peer already gone,
//      or one in another pid namespace (where its writers could claim its pid) is refused;
//   2. the peer is verified (codesign_peer.h): it runs with the client group the kernel gives
//      only to the installed client, non-dumpable, untraced, from an executable installed as an
//      application is, whose signature satisfies the requirement. Together that proves the
//      kernel has kept every other process of its user out of it since its first instruction;
//   3. only then a greeting with a fresh 128-bit nonce is sent; every call must carry it, so
//      bytes queued before the greeting (by an image that later exec'd the client) never count;
//   4. every read must come from that same process, alive, running the verified image; a
//      descriptor passed along with the data invalidates the connection.
// No client can hold the service up for others: connections are capped in all and per user, and
// so are the ones in admission, which has a deadline; a frame once begun must end within its
// deadline; decoding is bounded per list and per frame (xpc_wire.h).
// Left open: a correctly signed client that execs untrusted code while leaking its descriptor.
namespace ulvex::platform::xpc {

inline constexpr int maxConnections = 64;
// Per user, so that one user's clients, idle or hostile, cannot lock the others out. Root is held
// by the totals only: it can end the helper anyway.
inline constexpr int maxConnectionsPerUser = 16;
// Connections being admitted at once, in all and per user; more wait for a turn (within the
// admission deadline).
inline constexpr int maxAdmissions = 16;
inline constexpr int maxAdmissionsPerUser = 4;
// Admission of a genuine client costs some syscalls once its files are known, and one hash of at
// most 256 MiB when they are not.
inline constexpr std::chrono::milliseconds admissionDeadline{5000};
// From the first byte of a frame to its last.
inline constexpr std::chrono::milliseconds frameDeadline{10000};

struct ServiceLimits {
    int connections = maxConnections;
    int connectionsPerUser = maxConnectionsPerUser;
    int admissions = maxAdmissions;
    int admissionsPerUser = maxAdmissionsPerUser;
    std::chrono::milliseconds admission = admissionDeadline;
    std::chrono::milliseconds frame = frameDeadline;
};

// How a peer is proven; the codesign module's by default. Tests hand in their own.
struct PeerVerifier {
    std::function<codesign::PeerVerification(const codesign::Peer& peer,
                                             const codesign::AdmissionDemand& demand)>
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
    virtual Expected<Invocation> invocation(const std::shared_ptr<void>& object,
                                            std::string_view selector, List arguments) const = 0;
};

class Listener;

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Set before resume(). Without a requirement and a client group no peer is admitted.
    void setCodeSigningRequirement(std::string requirement);
    // The group the client is installed set-group-ID to (the hardened runtime's stand-in).
    void setClientGroup(gid_t group);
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
    Connection(Private, int fd, int pidfd, pid_t pid, uid_t euid, gid_t egid,
               std::shared_ptr<Listener> owner);

  private:
    void serve();
    [[nodiscard]] bool admitPeer();
    [[nodiscard]] bool readerCheck(const void* messageHeader, std::string& why);
    [[nodiscard]] bool handleFrame(const std::string& payload, std::string& why);
    void send(const std::string& frame);
    // Logs why and invalidates the connection (once).
    void invalidateFor(const std::string& why);

    int fd_;
    int pidfd_;
    pid_t pid_;
    uid_t euid_;
    gid_t egid_;
    std::shared_ptr<Listener> owner_;
    std::string requirement_;
    bool hasRequirement_ = false;
    gid_t clientGroup_ = 0;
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
    static Expected<std::shared_ptr<Listener>> machService(const std::string& name);

    // macOS path of a service's socket.
    static std::string socketPath(const std::string& serviceName) {
        return serviceSocketPath(serviceName);
    }

    ~Listener();

    // Held weakly, as the delegate of a Mach service listener is.
    void setDelegate(std::weak_ptr<ListenerDelegate> delegate);
    void setPeerVerifier(PeerVerifier verifier);
    // Before resume(); the production values unless a test needs them quicker.
    void setLimits(ServiceLimits limits);
    // `resumed` runs on the listener's own thread before it accepts anything, so what it logs
    // comes before the lines of any connection.
    void resume(std::function<void()> resumed = nullptr);
    // Stops accepting and invalidates every open connection (tests, shutdown).
    void invalidate();
    // For a process about to end: accepts nothing more (the on-demand starter keeps the socket,
    // so a client that connects now waits for the next process) and a call that arrives on an
    // open connection from now on invalidates it unrun. Calls already taken run on.
    void stopTakingCalls();
    // Waits until every call taken has replied (or dropped its reply), at most `timeout`; false
    // when some still run.
    [[nodiscard]] bool waitUntilIdle(std::chrono::milliseconds timeout);

    int openConnections() const { return live_.load(); }

    struct Private {};
    Listener(Private, int fd, std::string serviceName);

  private:
    friend class Connection;
    friend class Reply;
    void acceptLoop(const std::function<void()>& resumed);
    void accepted(int fd);
    void forget(Connection* connection, uid_t euid);
    // A turn in admission for a connection of `euid`, waited for until `deadline`.
    [[nodiscard]] bool enterAdmission(uid_t euid, std::chrono::steady_clock::time_point deadline);
    void leaveAdmission(uid_t euid);
    // A call taken (false once no more are) and its end.
    [[nodiscard]] bool callTaken();
    void callEnded();
    void stopAcceptLoop();

    int fd_;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::string serviceName_;
    std::weak_ptr<ListenerDelegate> delegate_;
    PeerVerifier verifier_;
    ServiceLimits limits_;
    std::atomic<int> live_{0};
    std::atomic<bool> stopped_{false};
    std::mutex mutex_;
    std::vector<std::pair<Connection*, std::weak_ptr<Connection>>> connections_;
    std::map<uid_t, int> perUser_;  // open connections of each user, under mutex_
    std::mutex admissionMutex_;
    std::condition_variable admissionTurn_;
    int admitting_ = 0;
    std::map<uid_t, int> admittingPerUser_;
    std::unique_ptr<std::thread> thread_;
    std::mutex threadMutex_;  // the accept loop is ended once, by whichever stop comes first
    std::mutex acceptMutex_;  // held by the loop from its check to the end of an accept
    std::atomic<bool> takingCalls_{true};
    std::mutex callsMutex_;
    std::condition_variable callsEnded_;
    int callsRunning_ = 0;  // under callsMutex_
    log::Logger log_;
};

// The runtime's own log lines (admission refusals, malformed messages).
const log::Logger& runtimeLog();

// The main run loop: never returns.
[[noreturn]] void runMainLoop();

}  // namespace ulvex::platform::xpc
