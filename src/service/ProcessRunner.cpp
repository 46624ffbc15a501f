#include "service/ProcessRunner.h"

#include <string_view>

#include "platform/text.h"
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
    return ToolFailure(result).words();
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

Expected<ToolOutput, ToolFailure> runTool(const ToolSpec& spec) {
    auto result = runProcess(spec.path, spec.arguments, spec.stdinText, spec.budget);
    if (result.code != 0) return failWith(ToolFailure(std::move(result)));
    return ToolOutput{std::move(result.out), std::move(result.err)};
}

Expected<std::string> runNetworksetup(const std::vector<std::string>& arguments) {
    auto run = runTool({"/usr/sbin/networksetup", arguments, std::nullopt, networksetupBudget});
    if (!run) {
        const auto& failure = run.error();
        if (failure.kind() == ToolFailure::Kind::couldNotStart)
            return fail(failure.startSentence("networksetup"));
        return fail(failure.sentence("networksetup"));
    }
    // Its errors are "** Error" lines on standard output, printed with exit status 0 too.
    for (auto line : platform::text::fields(run->out, '\n')) {
        if (trimmed(line).starts_with("** Error"))
            return fail(ToolFailure({0, run->out, run->err}).sentence("networksetup"));
    }
    return trimmed(run->out);
}

}  // namespace ulvex::service
