#include "platform/terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace ulvex::platform::terminal {
namespace {

// The settings to put back when a signal ends the program while echo is off.
struct termios savedSettings;
volatile std::sig_atomic_t echoIsOff = 0;

void restoreAndRaise(int number) {
    if (echoIsOff) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedSettings);
    ::signal(number, SIG_DFL);
    ::raise(number);
}

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

bool standardInputIsTerminal() {
    return ::isatty(STDIN_FILENO) == 1;
}

bool standardOutputIsTerminal() {
    return ::isatty(STDOUT_FILENO) == 1;
}

std::optional<std::string> readHiddenLine(std::string_view prompt) {
    if (::tcgetattr(STDIN_FILENO, &savedSettings) != 0) return std::nullopt;
    struct sigaction restore {};
    restore.sa_handler = restoreAndRaise;
    sigemptyset(&restore.sa_mask);
    struct sigaction previous[3];
    const int signals[3] = {SIGINT, SIGTERM, SIGHUP};
    for (int i = 0; i < 3; ++i)
        ::sigaction(signals[i], &restore, &previous[i]);

    struct termios hidden = savedSettings;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    hidden.c_lflag |= ICANON;
    bool ok = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden) == 0;
    echoIsOff = ok;

    std::optional<std::string> line;
    if (ok) {
        // Only now: what is typed after the prompt is never echoed.
        writeAll(STDERR_FILENO, prompt);
        std::string read;
        for (;;) {
            char c;
            ssize_t n = ::read(STDIN_FILENO, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (c == '\n') {
                line = std::move(read);
                break;
            }
            read += c;
        }
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedSettings);
        echoIsOff = 0;
        writeAll(STDERR_FILENO, "\n");
    }
    for (int i = 0; i < 3; ++i)
        ::sigaction(signals[i], &previous[i], nullptr);
    return line;
}

}  // namespace ulvex::platform::terminal
