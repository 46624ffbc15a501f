#include "pf/PFCommands.h"

#include <algorithm>
#include <cctype>

#include "pf/ListingText.h"
#include "pf/StatePaths.h"
#include "service/ProcessRunner.h"
#include "service/UlvexHelperConstants.h"

namespace ulvex::pf {
namespace {

// pfctl warns about every -f; that warning is not why it failed.
constexpr std::string_view loadWarning =
    "pfctl: Use of -f option, could result in flushing of rules\n"
    "present in the main ruleset added by the system at startup.\n"
    "See /etc/pf.conf for further details.\n";

service::ToolSpec pfctlSpec(const std::vector<std::string>& arguments,
                            const std::optional<std::string>& stdinText) {
    return {pfctlPath, arguments, stdinText, UlvexHelperConstants::pfProcessBudget};
}

std::string failedSentence(std::string_view label, const service::ToolFailure& failure) {
    return failure.without(loadWarning).failedSentence(label);
}

[[nodiscard]] Expected<void> wrapped(std::string_view label,
                                     const std::vector<std::string>& arguments,
                                     const std::optional<std::string>& stdinText = std::nullopt) {
    auto run = service::runTool(pfctlSpec(arguments, stdinText));
    if (run) return {};
    return fail(failedSentence(label, run.error()));
}

bool containsCaseless(std::string_view text, std::string_view needle) {
    auto lower = [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    };
    return std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                       [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

}  // namespace

BoundedProcess::Result runPfctl(const std::vector<std::string>& arguments,
                                const std::optional<std::string>& stdinText) {
    const auto spec = pfctlSpec(arguments, stdinText);
    return service::runProcess(spec.path, spec.arguments, spec.stdinText, spec.budget);
}

std::string pfctlFailure(std::string_view label, const BoundedProcess::Result& result) {
    return failedSentence(label, service::ToolFailure(result));
}

std::string pfctlUnread(std::string_view label, const BoundedProcess::Result& result) {
    if (result.code == BoundedProcess::budgetRanOut || result.code == BoundedProcess::couldNotStart)
        return std::string(label) + " did not answer";
    auto failure = pfctlFailure(label, result);
    if (failure.ends_with(": ")) failure.resize(failure.size() - 2);
    return failure;
}

Expected<void> pfctlLoad(const std::optional<std::string>& ruleset) {
    if (ruleset) return wrapped("pfctl -f", {"-f", "-"}, *ruleset);
    return wrapped("pfctl -f", {"-f", "/etc/pf.conf"});
}

Expected<void> pfctlLoadAnchor(const std::string& ruleset) {
    return wrapped("pfctl -a … -f -", {"-a", blackoutAnchor, "-f", "-"}, ruleset);
}

Expected<void> pfctlFlushAnchor() {
    return wrapped("pfctl -a … -F rules", {"-a", blackoutAnchor, "-F", "rules"});
}

Expected<void> pfctlEnable() {
    auto run = service::runTool(pfctlSpec({"-e"}, std::nullopt));
    if (run || containsCaseless(run.error().err(), "already enabled")) return {};
    return fail(failedSentence("pfctl -e", run.error()));
}

Expected<void> pfctlFlushStates() {
    return wrapped("pfctl -F states", {"-F", "states"});
}

}  // namespace ulvex::pf
