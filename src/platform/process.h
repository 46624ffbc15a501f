#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Child processes: spawned by absolute macOS path with an argument list (never a shell), with
// pipes for the standard streams, waited for through a pidfd so the waiter wakes the moment the
// child ends, signalled, reaped or abandoned. Children inherit no descriptor but 0, 1 and 2.
namespace ulvex::platform::process {

// One end of a pipe, owned; closed when destroyed.
class PipeEnd {
  public:
    PipeEnd() = default;
    explicit PipeEnd(int fd) : fd_(fd) {}
    PipeEnd(PipeEnd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    PipeEnd& operator=(PipeEnd&& other) noexcept;
    PipeEnd(const PipeEnd&) = delete;
    PipeEnd& operator=(const PipeEnd&) = delete;
    ~PipeEnd();

    bool isOpen() const { return fd_ >= 0; }
    // Reads until end of file (every writer has closed its end). Absent on a read error.
    std::optional<std::string> readToEnd();
    // Writes every byte; a reader that went away is a failure, never a SIGPIPE.
    [[nodiscard]] bool writeAll(std::string_view bytes);
    // Returns whether close succeeded; the descriptor is gone either way.
    [[nodiscard]] bool close();

  private:
    int fd_ = -1;
};

struct SpawnOptions {
    std::string path;                    // absolute macOS path, mapped through the system root
    std::vector<std::string> arguments;  // after the program name
    // When present, the child's whole standard input: written on a task of the global queue
    // (so a child that never reads cannot block the caller), then closed for end of input.
    // When absent the child shares the caller's standard input.
    std::optional<std::string> stdin;
    // Pipes for standard output and error; otherwise the caller's own.
    bool captureOutput = true;
};

enum class Signal { terminate, kill };

struct Exited {
    int status;
};
struct Signaled {
    int signal;
};
using Termination = std::variant<Exited, Signaled>;

// A started child. Destroying one that was not reaped abandons it: a reaper thread waits for it
// so that it never stays a zombie, however late it ends.
class Child {
  public:
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    ~Child();

    int pid() const { return pid_; }

    // The parent's ends of the output pipes; each can be taken once.
    PipeEnd takeStdout() { return std::move(stdout_); }
    PipeEnd takeStderr() { return std::move(stderr_); }

    // Blocks until the child has ended or the deadline has passed; true when it has ended.
    // Returns at once when it has already ended.
    bool waitUntil(std::chrono::steady_clock::time_point deadline);
    bool isRunning();
    // Delivered through the pidfd, so it can never reach a recycled process id.
    [[nodiscard]] bool sendSignal(Signal signal);
    // Collects the exit status of a child that has ended (blocks until it ends otherwise).
    std::optional<Termination> reap();
    // Gives the child to the reaper; this object no longer refers to it.
    void abandon();

  private:
    friend std::variant<Child, std::string> spawn(const SpawnOptions& options);
    Child(int pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

    int pid_ = -1;
    int pidfd_ = -1;
    bool reaped_ = false;
    PipeEnd stdout_;
    PipeEnd stderr_;
};

// The started child, or the platform's description of why it could not be started.
[[nodiscard]] std::variant<Child, std::string> spawn(const SpawnOptions& options);

// Starts the program in a session of its own with the caller's standard streams and does not
// wait for it; the reaper collects it when it ends. Absent on success, else the reason.
[[nodiscard]] std::optional<std::string> spawnDetached(const std::string& path,
                                                       const std::vector<std::string>& arguments);

// By process id, for tests that must end a child they made unkillable and the runner abandoned.
[[nodiscard]] bool signalProcessID(int pid, Signal signal);

}  // namespace ulvex::platform::process
