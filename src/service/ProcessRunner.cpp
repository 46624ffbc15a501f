#include "service/ProcessRunner.h"

#include <string_view>

#include "service/StaticLog.h"

namespace ulvex::service {
namespace {

constexpr double killGrace = 2;
constexpr double networksetupBudget = 30;

// Length of the white space or line end that begins `text`, or 0: the ASCII ones and the
// Unicode spaces and separators a tool may print (NEL, NBSP, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000).
size_t leadingSpace(std::string_view text) {
    if (text.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(text[0]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    if (text.size() >= 2 && c == 0xC2) {
        unsigned char d = static_cast<unsigned char>(text[1]);
        return d == 0x85 || d == 0xA0 ? 2 : 0;
    }
    if (text.size() < 3) return 0;
    auto d = static_cast<unsigned char>(text[1]), e = static_cast<unsigned char>(text[2]);
    if (c == 0xE1 && d == 0x9A && e == 0x80) return 3;
    if (c == 0xE3 && d == 0x80 && e == 0x80) return 3;
    if (c == 0xE2 && d == 0x80 && (e <= 0x8A || e == 0xA8 || e == 0xA9 || e == 0xAF)) return 3;
    if (c == 0xE2 && d == 0x81 && e == 0x9F) return 3;
    return 0;
}

size_t trailingSpace(std::string_view text) {
    for (size_t width : {size_t{1}, size_t{2}, size_t{3}}) {
        if (text.size() < width) break;
        size_t n = leadingSpace(text.substr(text.size() - width));
        if (n == width) return width;
    }
    return 0;
}

std::string trimmed(std::string_view text) {
    while (size_t n = leadingSpace(text))
        text.remove_prefix(n);
    while (size_t n = trailingSpace(text))
        text.remove_suffix(n);
    return std::string(text);
}

}  // namespace

BoundedProcess::Result runProcess(const std::string& path,
                                  const std::vector<std::string>& arguments,
                                  const std::optional<std::string>& stdinText, double timeout) {
    auto result = BoundedProcess::run(path, arguments, stdinText, timeout, killGrace);
    if (result.code == 124) {
        staticLog().error("child timed out after %{public}fs and was killed: %{public}s", timeout,
                          path);
    }
    return result;
}

NetworksetupOutcome runNetworksetup(const std::vector<std::string>& arguments) {
    auto result = runProcess("/usr/sbin/networksetup", arguments, std::nullopt, networksetupBudget);
    if (result.code == -1) {
        return {"", "networksetup could not be started — " + result.err};
    }
    if (result.code != 0) {
        std::string error = "networksetup exited " + std::to_string(result.code);
        std::string detail = trimmed(result.err);
        if (!detail.empty()) error += ": " + detail;
        return {"", std::move(error)};
    }
    return {trimmed(result.out), std::nullopt};
}

}  // namespace ulvex::service
