#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/dispatch.h"
#include "platform/ignore_failure.h"
#include "platform/paths.h"

extern char** environ;

namespace ulvex::platform::process {
namespace {

void closeQuietly(int fd) {
    if (fd >= 0) ::close(fd);
}

// Keeps a pipe end clear of 0, 1 and 2, so the dup2 of the file actions never lands on itself
// (which would leave close-on-exec set) when the helper was started with a standard stream closed.
int aboveStandardStreams(int fd) {
    if (fd > 2) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

[[nodiscard]] bool makePipe(int ends[2]) {
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    ends[0] = aboveStandardStreams(ends[0]);
    ends[1] = aboveStandardStreams(ends[1]);
    if (ends[0] < 0 || ends[1] < 0) {
        int error = errno;
        closeQuietly(ends[0]);
        closeQuietly(ends[1]);
        ends[0] = ends[1] = -1;
        errno = error;
        return false;
    }
    return true;
}

// Whether the bytes fit in the pipe while it is empty: then a write cannot block.
bool fitsInPipe(int fd, std::size_t size) {
    constexpr std::size_t onePage = 4096;  // what any pipe holds
    if (size <= onePage) return true;
    int capacity = ::fcntl(fd, F_GETPIPE_SZ);
    return capacity >= 0 && size <= static_cast<std::size_t>(capacity);
}

void writeQuietly(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

struct timespec remainingUntil(std::chrono::steady_clock::time_point deadline) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left < std::chrono::steady_clock::duration::zero()) left = {};
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs);
    return {static_cast<time_t>(secs.count()), static_cast<long>(nanos.count())};
}

// The pidfd becomes readable when the process has ended (before it is reaped).
bool endedWithin(int pidfd, const struct timespec* timeout) {
    for (;;) {
        pollfd entry{pidfd, POLLIN, 0};
        int n = ::ppoll(&entry, 1, timeout, nullptr);
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}

// Waits for every abandoned child, so none stays a zombie however late it ends. One thread for
// the whole process; it sleeps in poll on the pidfds and an eventfd that announces new ones.
class Reaper {
  public:
    void adopt(int pidfd) {
        std::lock_guard lock(mutex_);
        if (!started_) {
            wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (wake_ < 0) {
                // Without the thread's wakeup, reap this one on a thread of its own.
                std::thread([pidfd] {
                    siginfo_t info{};
                    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) != 0 &&
                           errno == EINTR) {
                    }
                    ::close(pidfd);
                }).detach();
                return;
            }
            started_ = true;
            std::thread([this] { run(); }).detach();
        }
        incoming_.push_back(pidfd);
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
    }

  private:
    void run() {
        std::vector<int> watched;
        std::vector<pollfd> entries;
        for (;;) {
            entries.assign(1, pollfd{wake_, POLLIN, 0});
            for (int fd : watched)
                entries.push_back(pollfd{fd, POLLIN, 0});
            if (::poll(entries.data(), entries.size(), -1) < 0) continue;
            if (entries[0].revents != 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto got = ::read(wake_, &count, sizeof count);
                std::lock_guard lock(mutex_);
                watched.insert(watched.end(), incoming_.begin(), incoming_.end());
                incoming_.clear();
            }
            std::vector<int> still;
            for (size_t i = 1; i < entries.size(); ++i) {
                int fd = entries[i].fd;
                if (entries[i].revents == 0) {
                    still.push_back(fd);
                    continue;
                }
                // Readable means it has ended, so this does not block.
                siginfo_t info{};
                while (::waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED) != 0 &&
                       errno == EINTR) {
                }
                ::close(fd);
            }
            // Ones that arrived in this round are not in entries yet.
            for (size_t i = entries.size() - 1; i < watched.size(); ++i)
                still.push_back(watched[i]);
            watched = std::move(still);
        }
    }

    std::mutex mutex_;
    bool started_ = false;
    int wake_ = -1;
    std::deque<int> incoming_;
};

Reaper& reaper() {
    // Leaked on purpose: its thread outlives static destruction.
    static Reaper* instance = new Reaper;
    return *instance;
}

class FileActions {
  public:
    FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~FileActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }
    const posix_spawn_file_actions_t* get() const { return &actions_; }
    bool ok() const { return ok_; }

  private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

class SpawnAttributes {
  public:
    explicit SpawnAttributes(bool newSession) {
        ok_ = ::posix_spawnattr_init(&attr_) == 0;
        if (!ok_) return;
        // A fresh signal state: the spawning thread may have signals blocked (the stdin writer
        // blocks SIGPIPE) and the helper may ignore some; neither should reach a tool. Every
        // signal is named, not only those the helper changed: the spawn looks up the disposition
        // of each signal left out and resets it as well, so the whole set costs the child the
        // fewest calls.
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (newSession) flags |= POSIX_SPAWN_SETSID;
        ok_ = ::posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
              ::posix_spawnattr_setsigdefault(&attr_, &all) == 0 &&
              ::posix_spawnattr_setflags(&attr_, flags) == 0;
    }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    const posix_spawnattr_t* get() const { return &attr_; }
    bool ok() const { return ok_; }

  private:
    posix_spawnattr_t attr_{};
    bool ok_ = false;
};

// The same for every spawn, so made once; the spawn only reads them.
const SpawnAttributes& spawnAttributes(bool newSession) {
    static const SpawnAttributes attached(false), detached(true);
    return newSession ? detached : attached;
}

// The descriptors the child gets as 0, 1 and 2 (-1: the caller's own), and the close of every
// other one: every descriptor is opened close-on-exec, but a library that forgot must not leak
// one into a root-run tool either. Adding an action asks the kernel for the descriptor limit
// (glibc checks each number against it), and the pipes of consecutive runs on a thread mostly get
// the same numbers: the actions last built on this thread are used again when they match.
FileActions* fileActionsFor(int in, int out, int err) {
    struct Cached {
        int in = -1, out = -1, err = -1;
        std::unique_ptr<FileActions> actions;
    };
    thread_local Cached cached;
    if (cached.actions && cached.in == in && cached.out == out && cached.err == err)
        return cached.actions.get();
    cached.actions.reset();
    auto actions = std::make_unique<FileActions>();
    bool ok = actions->ok();
    if (ok && in >= 0) ok = ::posix_spawn_file_actions_adddup2(actions->get(), in, 0) == 0;
    if (ok && out >= 0) ok = ::posix_spawn_file_actions_adddup2(actions->get(), out, 1) == 0;
    if (ok && err >= 0) ok = ::posix_spawn_file_actions_adddup2(actions->get(), err, 2) == 0;
    if (ok) ok = ::posix_spawn_file_actions_addclosefrom_np(actions->get(), 3) == 0;
    if (!ok) return nullptr;
    cached = Cached{in, out, err, std::move(actions)};
    return cached.actions.get();
}

// Spawns hostPath with argv[0] = hostPath (a tool symlink of the simulated Mac finds its root
// from it).
struct Spawned {
    pid_t pid = -1;
    int error = 0;  // when not 0, nothing was started
};
Spawned spawnWith(const std::string& hostPath, const std::vector<std::string>& arguments,
                  const FileActions* actions, bool newSession) {
    const SpawnAttributes& attributes = spawnAttributes(newSession);
    if (!attributes.ok() || actions == nullptr) return {-1, ENOMEM};
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(hostPath.c_str()));
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, hostPath.c_str(), actions->get(), attributes.get(), argv.data(),
                           environ);
    if (rc != 0) return {-1, rc};
    return {pid, 0};
}

// The pidfd calls go through syscall(2): this glibc's <sys/pidfd.h> declares them without C
// linkage, so C++ cannot link against them.
// A pidfd for a child just spawned (its pid stays ours until it is reaped, so this cannot race).
int openPidfd(pid_t pid) {
    // Opened close-on-exec by the kernel.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

void reapByPid(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Without a root every macOS path would name the host's own tool (its ping, its ifconfig).
constexpr const char* noRoot =
    "no system root is set, so there is no simulated Mac to run tools from";

}  // namespace

PipeEnd& PipeEnd::operator=(PipeEnd&& other) noexcept {
    if (this != &other) {
        platform::ignoreFailure(close(), "the descriptor is gone either way");
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

PipeEnd::~PipeEnd() {
    platform::ignoreFailure(close(), "the descriptor is gone either way");
}

bool PipeEnd::close() {
    if (fd_ < 0) return true;
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0;
}

std::optional<std::string> PipeEnd::readToEnd() {
    if (fd_ < 0) return std::nullopt;
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) return bytes;
        bytes.append(buffer, static_cast<size_t>(n));
    }
}

bool PipeEnd::writeAll(std::string_view bytes) {
    if (fd_ < 0) return false;
    // A reader that has gone raises SIGPIPE for this thread; keep it blocked and take it back
    // so it never ends the helper.
    sigset_t pipeSignal, previous, pending;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    sigpending(&pending);
    const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    bool ok = true;
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EPIPE && !alreadyPending) {
                const struct timespec zero {};
                while (::sigtimedwait(&pipeSignal, nullptr, &zero) < 0 && errno == EINTR) {
                }
            }
            ok = false;
            break;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ok;
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      pidfd_(other.pidfd_),
      reaped_(other.reaped_),
      ended_(other.ended_),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {
    other.pid_ = -1;
    other.pidfd_ = -1;
}

Child::~Child() {
    releaseStreams();
    if (pidfd_ < 0) return;
    if (reaped_) {
        ::close(pidfd_);
    } else {
        abandon();
    }
}

std::optional<std::string> Child::Stream::captured() const {
    if (!complete) return std::nullopt;
    return bytes;
}

void Child::pollOnce(bool watchExit, std::chrono::steady_clock::time_point deadline) {
    pollfd entries[3];
    Stream* streams[3] = {nullptr, nullptr, nullptr};
    nfds_t count = 0;
    if (watchExit) entries[count++] = pollfd{pidfd_, POLLIN, 0};
    for (Stream* stream : {&stdout_, &stderr_}) {
        if (!stream->pipe.isOpen()) continue;
        streams[count] = stream;
        entries[count++] = pollfd{stream->pipe.descriptor(), POLLIN, 0};
    }
    if (count == 0) return;
    struct timespec left = remainingUntil(deadline);
    int ready = ::ppoll(entries, count, &left, nullptr);
    if (ready <= 0) return;
    for (nfds_t i = 0; i < count; ++i) {
        if (entries[i].revents == 0) continue;
        Stream* stream = streams[i];
        if (stream == nullptr) {
            noteEnded();
            continue;
        }
        // Readable (or hung up): one read cannot block.
        char buffer[65536];
        ssize_t n = ::read(stream->pipe.descriptor(), buffer, sizeof buffer);
        if (n > 0) {
            stream->bytes.append(buffer, static_cast<size_t>(n));
        } else if (n == 0) {
            stream->complete = true;
            stream->pipe.close();
        } else if (errno != EINTR && errno != EAGAIN) {
            // A read error keeps nothing of the stream.
            stream->bytes.clear();
            stream->pipe.close();
        }
    }
}

void Child::noteEnded() {
    ended_ = true;
    // Now only a descendant can still write: end of file comes when the last of them closes.
    stdout_.writer.close();
    stderr_.writer.close();
}

void Child::releaseStreams() {
    for (Stream* stream : {&stdout_, &stderr_}) {
        stream->writer.close();
        if (!stream->pipe.isOpen()) continue;
        auto pipe = std::make_shared<PipeEnd>(std::move(stream->pipe));
        dispatch::async(dispatch::Priority::Default, [pipe] {
            char buffer[65536];
            for (;;) {
                ssize_t n = ::read(pipe->descriptor(), buffer, sizeof buffer);
                if (n == 0 || (n < 0 && errno != EINTR)) break;
            }
        });
    }
}

bool Child::waitUntil(std::chrono::steady_clock::time_point deadline) {
    if (pidfd_ < 0 || reaped_ || ended_) return true;
    for (;;) {
        pollOnce(true, deadline);
        if (ended_) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
}

bool Child::drainUntil(std::chrono::steady_clock::time_point deadline) {
    // Called before the end, it waits for the end: the child holds its ends anyway.
    stdout_.writer.close();
    stderr_.writer.close();
    for (;;) {
        if (!stdout_.pipe.isOpen() && !stderr_.pipe.isOpen()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pollOnce(false, deadline);
    }
}

bool Child::isRunning() {
    if (pidfd_ < 0 || reaped_ || ended_) return false;
    const struct timespec zero {};
    if (endedWithin(pidfd_, &zero)) noteEnded();
    return !ended_;
}

bool Child::sendSignal(Signal signal) {
    if (pidfd_ < 0 || reaped_) return false;
    int number = signal == Signal::kill ? SIGKILL : SIGTERM;
    return ::syscall(SYS_pidfd_send_signal, pidfd_, number, nullptr, 0) == 0;
}

std::optional<Termination> Child::reap() {
    if (pidfd_ < 0 || reaped_) return std::nullopt;
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED) == 0) break;
        if (errno == EINTR) continue;
        // Someone else collected it (SIGCHLD set to SIG_IGN would do that): the status is lost.
        reaped_ = true;
        noteEnded();
        return std::nullopt;
    }
    reaped_ = true;
    noteEnded();
    if (info.si_code == CLD_EXITED) return Exited{info.si_status};
    return Signaled{info.si_status};
}

void Child::abandon() {
    if (pidfd_ < 0) return;
    if (reaped_) {
        ::close(pidfd_);
    } else {
        reaper().adopt(pidfd_);
    }
    pidfd_ = -1;
}

Expected<Child> spawn(const SpawnOptions& options) {
    if (paths::systemRoot().empty()) return fail(std::string(noRoot));
    const std::string hostPath = paths::map(options.path);
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    auto closeAll = [&] {
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            closeQuietly(fd);
    };
    if ((options.stdin && !makePipe(in)) ||
        (options.captureOutput && (!makePipe(out) || !makePipe(err)))) {
        int error = errno;
        closeAll();
        return fail(std::strerror(error));
    }
    // Input that fits in the empty pipe is written whole before the child starts: no writer task,
    // and no reader gone away to meet (this process still holds the read end). A failure to
    // write or close changes nothing for the spawn: ignored, as the writer task does.
    if (options.stdin && fitsInPipe(in[1], options.stdin->size())) {
        writeQuietly(in[1], *options.stdin);
        closeQuietly(in[1]);
        in[1] = -1;
    }
    const FileActions* actions = fileActionsFor(in[0], out[1], err[1]);
    if (actions == nullptr) {
        closeAll();
        return fail(std::strerror(ENOMEM));
    }
    auto spawned = spawnWith(hostPath, options.arguments, actions, false);
    // The child's end of its input belongs to it alone. Its output ends stay open here as well
    // until it has ended (see Stream).
    closeQuietly(in[0]);
    if (spawned.error != 0) {
        closeQuietly(in[1]);
        closeQuietly(out[0]);
        closeQuietly(out[1]);
        closeQuietly(err[0]);
        closeQuietly(err[1]);
        return fail(std::strerror(spawned.error));
    }
    pid_t pid = spawned.pid;
    int pidfd = openPidfd(pid);
    if (pidfd < 0) {
        int error = errno;
        ::kill(pid, SIGKILL);
        reapByPid(pid);
        closeQuietly(in[1]);
        closeQuietly(out[0]);
        closeQuietly(out[1]);
        closeQuietly(err[0]);
        closeQuietly(err[1]);
        return fail(std::strerror(error));
    }
    Child child(pid, pidfd);
    child.stdout_.pipe = PipeEnd(out[0]);
    child.stdout_.writer = PipeEnd(out[1]);
    child.stderr_.pipe = PipeEnd(err[0]);
    child.stderr_.writer = PipeEnd(err[1]);
    if (in[1] >= 0) {
        auto pipe = std::make_shared<PipeEnd>(in[1]);
        dispatch::async(dispatch::Priority::Default, [pipe, bytes = *options.stdin] {
            platform::ignoreFailure(pipe->writeAll(bytes),
                                    "a child that stops reading its input fails on its own");
            platform::ignoreFailure(pipe->close(),
                                    "a failure to close changes nothing for the child");
        });
    }
    return Expected<Child>(std::move(child));
}

Expected<void> spawnDetached(const std::string& path, const std::vector<std::string>& arguments) {
    if (paths::systemRoot().empty()) return fail(std::string(noRoot));
    FileActions actions;
    const bool ok =
        actions.ok() && ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3) == 0;
    auto spawned = spawnWith(paths::map(path), arguments, ok ? &actions : nullptr, true);
    if (spawned.error != 0) return fail(std::strerror(spawned.error));
    pid_t pid = spawned.pid;
    int pidfd = openPidfd(pid);
    if (pidfd >= 0) {
        reaper().adopt(pidfd);
    } else {
        std::thread([pid] { reapByPid(pid); }).detach();
    }
    return {};
}

bool signalProcessID(int pid, Signal signal) {
    if (pid <= 0) return false;
    return ::kill(pid, signal == Signal::kill ? SIGKILL : SIGTERM) == 0;
}

}  // namespace ulvex::platform::process
