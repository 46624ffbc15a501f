/*
 * Reads what a person hands the command line, from a path or from standard input, under a byte
 * limit and a limit on silence. readUserFile sorts the path first: standard input goes to a
 * poll-and-read loop, a path naming a descriptor above 2 is refused, and the rest goes to the
 * platform's reader. readStandardInputLine shares the same wait but stops at the first line end
 * and reports trouble in flags instead of an error.
 */
#include "UserFile.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/security_secret.h"
#include "platform/terminal.h"
#include "platform/user_files.h"

namespace ulvex::client {
namespace {

constexpr int standardInput = 0;

// A descriptor named as a file: "/dev/fd/N" or "/proc/self/fd/N"; absent for any other path.
std::optional<int> descriptorNamed(const std::string& path) {
    for (std::string_view prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        if (!path.starts_with(prefix)) continue;
        std::string_view digits(path);
        digits.remove_prefix(prefix.size());
        int fd = -1;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
        // The number must run to the end of the path: "/dev/fd/63" gives 63, while "/dev/fd/6x" is
        // treated as an ordinary path.
        if (error == std::errc() && end == digits.data() + digits.size() && !digits.empty())
            return fd;
    }
    return std::nullopt;
}

std::string pipeOnStandardInput() {
    return "give it on standard input instead: - < FILE, or - < <(COMMAND) in place of "
           "<(COMMAND)";
}

// Waits for standard input to be readable; false once it stayed silent too long.
bool standardInputReady() {
    pollfd ready{standardInput, POLLIN, 0};
    for (;;) {
        int n = ::poll(&ready, 1,
                       static_cast<int>(std::chrono::milliseconds(standardInputPatience).count()));
        if (n < 0 && errno == EINTR) continue;
        // Poll returns 0 on a timeout alone. A hang-up or a poll error counts as ready, so the
        // read that follows meets it.
        return n != 0;
    }
}

std::string silentFor() {
    return "standard input stayed silent for " + std::to_string(standardInputPatience.count()) +
           " s; nothing was read";
}

Expected<std::string> readWholeStandardInput(std::size_t limit) {
    if (platform::terminal::isTerminal(standardInput))
        return ulvex::fail("standard input is a terminal: redirect the file to it (- < FILE)");
    std::string bytes;
    char buffer[4096];
    for (;;) {
        // The wait starts anew before each read, so a slow source that keeps sending is not cut
        // off.
        if (!standardInputReady()) return ulvex::fail(silentFor());
        ssize_t got = ::read(standardInput, buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got < 0) return ulvex::fail(std::string("standard input: ") + std::strerror(errno));
        if (got == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(got));
        if (bytes.size() > limit)
            return ulvex::fail("standard input is longer than " + std::to_string(limit) +
                               " bytes, the most read here");
    }
}

}  // namespace

// An absent descriptor compares unequal to 0, so ordinary paths fall through; "/dev/fd/0" and
// "/proc/self/fd/0" count as standard input too.
bool isStandardInput(const std::string& path) {
    return path == "-" || path == "/dev/stdin" || descriptorNamed(path) == standardInput;
}

Expected<std::string> readUserFile(const std::string& path, std::size_t limit) {
    if (isStandardInput(path)) return readWholeStandardInput(limit);
    if (auto fd = descriptorNamed(path); fd && *fd > 2)
        return ulvex::fail("descriptor " + std::to_string(*fd) +
                           " is not read: this client closes every descriptor it inherits but "
                           "standard input, output and error; " +
                           pipeOnStandardInput());
    auto read = platform::user_files::read(path, limit);
    // Recognised by the reader's wording: if "(a FIFO)" changes there, this hint is lost.
    if (!read && read.error().message.find("(a FIFO)") != std::string::npos)
        return ulvex::fail(read.error().message + ": pipes are not read; " + pipeOnStandardInput());
    return read;
}

StandardInputLine readStandardInputLine(std::size_t limit) {
    StandardInputLine result;
    std::string line;
    bool gotAny = false;
    for (;;) {
        if (!platform::terminal::isTerminal(standardInput) && !standardInputReady()) {
            result.timedOut = true;
            return result;
        }
        char c;
        // One byte at a time, so whatever follows the line end stays unread for the next reader.
        ssize_t n = ::read(standardInput, &c, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0 || c == '\n') {
            // A bare line end is an empty line; the end of input before any byte leaves `line`
            // absent.
            gotAny = gotAny || n > 0;
            break;
        }
        gotAny = true;
        line += c;
        if (line.size() > limit) {
            platform::security::cleanse(line);
            result.tooLong = true;
            return result;
        }
    }
    if (!gotAny) return result;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    result.line = std::move(line);
    return result;
}

}  // namespace ulvex::client
