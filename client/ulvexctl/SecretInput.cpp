#include "SecretInput.h"

#include <iostream>
#include <iterator>

#include "platform/security.h"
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

}  // namespace

std::optional<std::string> readSecret(const std::optional<std::string>& file,
                                      std::string_view prompt) {
    if (file) {
        auto read = platform::user_files::read(*file, secretFileLimit);
        if (read.error) {
            std::cerr << "ulvexctl: cannot read " << *file << ": " << *read.error << "\n";
            return std::nullopt;
        }
        return firstLine(std::move(read.bytes));
    }
    if (platform::terminal::isTerminal(standardInput)) {
        auto answer = platform::terminal::readSecretLine(standardInput, prompt);
        if (!answer) std::cerr << "ulvexctl: nothing was entered\n";
        return answer;
    }
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    return firstLine(std::move(text));
}

}  // namespace ulvex::ctl
