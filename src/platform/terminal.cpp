#include "platform/terminal.h"

#include <termios.h>
#include <unistd.h>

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

std::optional<std::string> readSecretLine(int fd, std::string_view prompt) {
    termios original{};
    if (::tcgetattr(fd, &original) != 0) return std::nullopt;
    termios silent = original;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    silent.c_lflag |= ECHONL;
    writeAll(STDERR_FILENO, prompt);
    std::string line;
    bool gotAny = false;
    {
        EchoOff echoOff(fd, original);
        if (::tcsetattr(fd, TCSAFLUSH, &silent) != 0) return std::nullopt;
        while (true) {
            char c;
            ssize_t n = ::read(fd, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            gotAny = true;
            if (c == '\n') break;
            line += c;
        }
    }
    if (!gotAny) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace ulvex::platform::terminal
