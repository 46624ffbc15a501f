#include "SecretInput.h"

#include <iostream>

#include "UserFile.h"
#include "platform/security_secret.h"
#include "platform/terminal.h"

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

// Standard input's first line; absent after the reason was printed.
std::optional<std::string> standardInputLine(std::string_view what) {
    auto read = client::readStandardInputLine(secretFileLimit);
    if (read.timedOut)
        std::cerr << "ulvexctl: no " << what << " given: standard input stayed silent for "
                  << client::standardInputPatience.count() << " s\n";
    else if (read.tooLong)
        std::cerr << "ulvexctl: the " << what << " on standard input is longer than "
                  << secretFileLimit << " bytes\n";
    else if (!read.line)
        std::cerr << "ulvexctl: no " << what << " given (standard input is at its end)\n";
    return std::move(read.line);
}

std::optional<std::string> fileSecret(const std::string& path, bool wholeFile) {
    auto read = client::readUserFile(path, secretFileLimit);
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
    // "-" is standard input, as without a file: a terminal there is asked.
    if (file && !client::isStandardInput(*file)) return fileSecret(*file, false);
    if (platform::terminal::isTerminal(standardInput)) {
        auto answer = platform::terminal::readSecretLine(standardInput, prompt);
        if (!answer) std::cerr << "ulvexctl: no " << what << " given\n";
        return answer;
    }
    return standardInputLine(what);
}

std::optional<std::optional<std::string>> secretArgument(const std::string& text) {
    if (text == "-") return standardInputLine("secret");
    if (text.starts_with("@")) return fileSecret(text.substr(1), true);
    return std::nullopt;
}

}  // namespace ulvex::ctl
