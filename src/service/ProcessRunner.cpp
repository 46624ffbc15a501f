#include "service/ProcessRunner.h"

#include <string_view>

#include "platform/unicode.h"
#include "service/StaticLog.h"

namespace ulvex::service {
namespace {

constexpr double killGrace = 2;
constexpr double networksetupBudget = 30;

std::string trimmed(std::string_view text) {
    return std::string(platform::unicode::trimmedWhiteSpaceAndLineEnds(text).value_or(""));
}

}  // namespace

std::string failureWords(const BoundedProcess::Result& result) {
    std::string words = trimmed(result.err);
    return words.empty() ? trimmed(result.out) : words;
}

BoundedProcess::Result runProcess(const std::string& path,
                                  const std::vector<std::string>& arguments,
                                  const std::optional<std::string>& stdinText, double timeout) {
    auto result = BoundedProcess::run(path, arguments, stdinText, timeout, killGrace);
    if (result.code == BoundedProcess::budgetRanOut) {
        staticLog().error("child timed out after %{public}fs and was killed: %{public}s", timeout,
                          path);
    }
    return result;
}

Expected<std::string> runNetworksetup(const std::vector<std::string>& arguments) {
    auto result = runProcess("/usr/sbin/networksetup", arguments, std::nullopt, networksetupBudget);
    if (result.code == BoundedProcess::couldNotStart) {
        return fail("networksetup could not be started — " + result.err);
    }
    if (result.code != 0) {
        std::string error = "networksetup exited " + std::to_string(result.code);
        std::string detail = failureWords(result);
        if (!detail.empty()) error += ": " + detail;
        return fail(std::move(error));
    }
    // Its errors are "** Error" lines on standard output, printed with exit status 0 too.
    for (std::string_view rest = result.out; !rest.empty();) {
        auto end = rest.find('\n');
        auto line = trimmed(rest.substr(0, end));
        if (line.starts_with("** Error"))
            return fail("networksetup exited 0: " + failureWords(result));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return trimmed(result.out);
}

}  // namespace ulvex::service
