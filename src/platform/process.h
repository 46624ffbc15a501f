#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/expected.h"

// Child processes: spawned by absolute macOS path with an argument list (never a shell), with
// pipes for the standard streams, waited for through a pidfd so the waiter wakes the moment the
// child ends, signalled, reaped or abandoned. Children inherit no descriptor but 0, 1 and 2.
// The waits read the output pipes on the waiting thread as well, both at once, so a child that
// fills one pipe while the other is being waited on never blocks.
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
    int descriptor() const { return fd_; }
    // Reads until end of file (every writer has closed its end). Absent on a read error.
    std::optional<std::string> readToEnd();
    // Writes every byte; a reader that went away is a failure, never a SIGPIPE.
    [[nodiscard]] bool writeAll(std::string_view bytes);
    // Returns whether close succeeded; the descriptor is gone either way, so most callers have
    // nothing to do with the answer.
    bool close();

  private:
    int fd_ = -1;
};

struct SpawnOptions {
    std::string path;                    // absolute macOS path, mapped through the system root
    std::vector<std::string> arguments;  // after the program name
    // When present, the child's whole standard input, then end of input: written before the
    // child starts when it fits in the pipe, else on a task of the global queue (so a child that
    // never reads cannot block the caller).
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

    // The parent's ends of the output pipes; each can be taken once. A pipe taken is no longer
    // read by the waits.
    PipeEnd takeStdout() { return stdout_.take(); }
    PipeEnd takeStderr() { return stderr_.take(); }

    // Blocks until the child has ended or the deadline has passed; true when it has ended.
    // Returns at once when it has already ended. Meanwhile reads the output pipes it holds.
    bool waitUntil(std::chrono::steady_clock::time_point deadline);
    bool isRunning();
    // Reads the output pipes it holds until both have reached end of file (every writer, a
    // descendant's too, has closed its end) or the deadline has passed; true when both have.
    bool drainUntil(std::chrono::steady_clock::time_point deadline);
    // Everything the child wrote to the stream, once its pipe has reached end of file; absent
    // before that, after a read error, or when the pipe was taken.
    std::optional<std::string> capturedStdout() const { return stdout_.captured(); }
    std::optional<std::string> capturedStderr() const { return stderr_.captured(); }
    // Delivered through the pidfd, so it can never reach a recycled process id.
    [[nodiscard]] bool sendSignal(Signal signal);
    // Collects the exit status of a child that has ended (blocks until it ends otherwise).
    std::optional<Termination> reap();
    // Gives the child to the reaper; this object no longer refers to it.
    void abandon();

  private:
    friend Expected<Child> spawn(const SpawnOptions& options);
    Child(int pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

    // An output pipe and what has come through it. A pipe still open when the child object goes
    // is read to its end and discarded on the global queue, so a descendant still writing to it
    // never meets a closed pipe.
    // Until the child has ended this process holds a writing end as well, so that the pipe
    // reports nothing but data before then: the hang-up at the child's exit would wake the waiter
    // a moment before the pidfd does, and it would have to sleep once more.
    struct Stream {
        PipeEnd pipe;
        PipeEnd writer;
        std::string bytes;
        bool complete = false;  // end of file reached
        std::optional<std::string> captured() const;
        PipeEnd take() {
            writer.close();
            return std::move(pipe);
        }
    };
    // One wait over the pidfd (when watchExit) and the open pipes, and one read of each pipe
    // that is ready; returns at the deadline at the latest.
    void pollOnce(bool watchExit, std::chrono::steady_clock::time_point deadline);
    void noteEnded();
    void releaseStreams();

    int pid_ = -1;
    int pidfd_ = -1;
    bool reaped_ = false;
    bool ended_ = false;  // the pidfd has reported the end
    Stream stdout_;
    Stream stderr_;
};

// The started child, or the platform's description of why it could not be started.
Expected<Child> spawn(const SpawnOptions& options);

// Starts the program in a session of its own with the caller's standard streams and does not
// wait for it; the reaper collects it when it ends.
[[nodiscard]] Expected<void> spawnDetached(const std::string& path,
                                           const std::vector<std::string>& arguments);

// By process id, for tests that must end a child they made unkillable and the runner abandoned.
[[nodiscard]] bool signalProcessID(int pid, Signal signal);

}  // namespace ulvex::platform::process
