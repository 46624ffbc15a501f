#include "SecretInput.h"

#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "platform/security_secret.h"
#include "platform/terminal.h"
#include "platform/user_files.h"

namespace ulvex::ctl {
namespace {

constexpr int standardInput = 0;
// Far beyond any password; a larger file is surely the wrong one.
constexpr std::size_t secretFileLimit = 64 * 1024;

// A file's first line, as an editor leaves it: without its line end. What follows it is cleared
// before it is dropped.
std::string firstLine(std::string text) {
    auto end = text.find('\n');
    std::string line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    platform::security::cleanse(text);
    return line;
}

// Standard input up to its first line end (or its end); absent at once at its end.
std::optional<std::string> standardInputLine() {
    std::string line;
    bool gotAny = false;
    char c;
    for (;;) {
        ssize_t n = ::read(standardInput, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') {
            gotAny = gotAny || n > 0;
            break;
        }
        gotAny = true;
        line += c;
        if (line.size() > secretFileLimit) break;
    }
    if (!gotAny) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::optional<std::string> fileSecret(const std::string& path, bool wholeFile) {
    auto read = platform::user_files::read(path, secretFileLimit);
    if (!read) {
        std::cerr << "ulvexctl: cannot read " << path << ": " << read.error().message << "\n";
        return std::nullopt;
    }
    if (!wholeFile) return firstLine(std::move(*read));
    std::string text = std::move(*read);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
}

}  // namespace

std::optional<std::string> readSecret(const std::optional<std::string>& file,
                                      std::string_view prompt, std::string_view what) {
    if (file) return fileSecret(*file, false);
    if (platform::terminal::isTerminal(standardInput)) {
        auto answer = platform::terminal::readSecretLine(standardInput, prompt);
        if (!answer) std::cerr << "ulvexctl: no " << what << " given\n";
        return answer;
    }
    auto line = standardInputLine();
    if (!line) std::cerr << "ulvexctl: no " << what << " given (standard input is at its end)\n";
    return line;
}

std::optional<std::optional<std::string>> secretArgument(const std::string& text) {
    if (text == "-") {
        auto line = standardInputLine();
        if (!line) std::cerr << "ulvexctl: no secret given (standard input is at its end)\n";
        return line;
    }
    if (text.starts_with("@")) return fileSecret(text.substr(1), true);
    return std::nullopt;
}

}  // namespace ulvex::ctl
