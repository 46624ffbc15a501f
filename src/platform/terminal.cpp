#include "platform/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <iterator>

namespace ulvex::platform::terminal {
namespace {

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

bool isTerminal(int fd) {
    return ::isatty(fd) == 1;
}

bool standardInputIsTerminal() {
    return isTerminal(STDIN_FILENO);
}

bool standardErrorIsTerminal() {
    return isTerminal(STDERR_FILENO);
}

namespace {

// The terminal's settings while echo is off, for a signal that ends the process meanwhile.
volatile sig_atomic_t echoOffOn = -1;
termios echoOnSettings{};
constexpr int endingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restoreEchoAndDie(int signal) {
    if (echoOffOn >= 0) ::tcsetattr(echoOffOn, TCSAFLUSH, &echoOnSettings);
    // Die of the signal itself, as the shell expects of a Ctrl-C.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// Echo off from construction to destruction, and on again if a signal ends the process first.
class EchoOff {
  public:
    EchoOff(int fd, const termios& original) {
        echoOnSettings = original;
        echoOffOn = fd;
        struct sigaction action {};
        action.sa_handler = restoreEchoAndDie;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(endingSignals); ++i)
            ::sigaction(endingSignals[i], &action, &previous_[i]);
    }
    ~EchoOff() {
        ::tcsetattr(echoOffOn, TCSAFLUSH, &echoOnSettings);
        echoOffOn = -1;
        for (std::size_t i = 0; i < std::size(endingSignals); ++i)
            ::sigaction(endingSignals[i], &previous_[i], nullptr);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

  private:
    struct sigaction previous_[std::size(endingSignals)]{};
};

}  // namespace

namespace {

// A stop (Ctrl-Z, a read or write from the background) or a continue while the prompt waits:
// the terminal gets its echo back for the shell, and the prompt starts over on the way back.
volatile sig_atomic_t pausedBy = 0;
constexpr int pausingSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT};

extern "C" void notePause(int signal) {
    pausedBy = signal;
}

class PauseWatch {
  public:
    PauseWatch() {
        struct sigaction action {};
        action.sa_handler = notePause;
        sigemptyset(&action.sa_mask);
        // No SA_RESTART: the read returns, so the echo can be put back before the stop.
        for (std::size_t i = 0; i < std::size(pausingSignals); ++i)
            ::sigaction(pausingSignals[i], &action, &previous_[i]);
    }
    ~PauseWatch() {
        for (std::size_t i = 0; i < std::size(pausingSignals); ++i)
            ::sigaction(pausingSignals[i], &previous_[i], nullptr);
    }
    PauseWatch(const PauseWatch&) = delete;
    PauseWatch& operator=(const PauseWatch&) = delete;

    // Stops the process as the signal would have, with the handler out of the way meanwhile.
    void stopAsAsked(int signal) {
        for (std::size_t i = 0; i < std::size(pausingSignals); ++i) {
            if (pausingSignals[i] != signal) continue;
            struct sigaction ours {};
            ::sigaction(signal, &previous_[i], &ours);
            ::raise(signal);
            ::sigaction(signal, &ours, nullptr);
        }
    }

  private:
    struct sigaction previous_[std::size(pausingSignals)]{};
};

enum class LineRead { answered, ended, paused };

LineRead readSilently(int fd, const termios& original, std::string& line, bool& gotAny) {
    termios silent = original;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    silent.c_lflag |= ECHONL;
    EchoOff echoOff(fd, original);
    if (::tcsetattr(fd, TCSAFLUSH, &silent) != 0) return LineRead::ended;
    while (true) {
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) {
            if (pausedBy != 0) return LineRead::paused;
            continue;
        }
        if (n <= 0) return LineRead::ended;
        gotAny = true;
        if (c == '\n') return LineRead::answered;
        line += c;
    }
}

}  // namespace

std::optional<std::string> readSecretLine(int fd, std::string_view prompt) {
    termios original{};
    if (::tcgetattr(fd, &original) != 0) return std::nullopt;
    std::string line;
    bool gotAny = false;
    PauseWatch watch;
    for (;;) {
        pausedBy = 0;
        writeAll(STDERR_FILENO, prompt);
        LineRead read = readSilently(fd, original, line, gotAny);
        if (read != LineRead::paused) break;
        // Echo is back on (EchoOff is gone): stop now if that was asked, then ask again from
        // the start, as what was typed before the stop may have been seen.
        const int signal = pausedBy;
        pausedBy = 0;
        if (signal != SIGCONT) watch.stopAsAsked(signal);
        std::fill(line.begin(), line.end(), '\0');
        line.clear();
        gotAny = false;
        writeAll(STDERR_FILENO, "\n");
    }
    if (!gotAny) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace ulvex::platform::terminal
