#include "platform/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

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

std::optional<std::string> readSecretLine(int fd, std::string_view prompt) {
    termios original{};
    if (::tcgetattr(fd, &original) != 0) return std::nullopt;
    termios silent = original;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    silent.c_lflag |= ECHONL;
    writeAll(STDERR_FILENO, prompt);
    if (::tcsetattr(fd, TCSAFLUSH, &silent) != 0) return std::nullopt;
    std::string line;
    bool gotAny = false;
    while (true) {
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        gotAny = true;
        if (c == '\n') break;
        line += c;
    }
    ::tcsetattr(fd, TCSAFLUSH, &original);
    if (!gotAny) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace ulvex::platform::terminal
