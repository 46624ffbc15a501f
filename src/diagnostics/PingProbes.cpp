#include "diagnostics/PingProbes.h"

#include <cstdio>
#include <utility>

#include "diagnostics/Characters.h"
#include "diagnostics/GatewayPingMedian.h"
#include "netconfig/Validators.h"
#include "platform/dispatch.h"
#include "service/ProcessRunner.h"
#include "service/ReplyOutcome.h"
#include "service/StaticLog.h"
#include "service/UlvexHelperConstants.h"

namespace ulvex {
namespace diagnostics {
namespace {

constexpr std::size_t maxTargetCharacters = 64;
// ping and ping6 exit 2 when the echo went out and no reply came back.
constexpr int noReplyStatus = 2;

// The target is ping's last argument and ping runs as root: one that begins with "-" would be
// read as an option ("-f" floods), so it is refused with the other bad targets.
bool isAcceptableTarget(std::string_view target) {
    if (target.empty() || target.front() == '-') return false;
    const auto characters = characterCount(target);
    return characters && *characters <= maxTargetCharacters;
}

[[nodiscard]] std::optional<std::string> rejectionForTimeout(std::int64_t timeoutMillis) {
    if (timeoutMillis < 100 || timeoutMillis > 10000) {
        return "timeoutMillis out of range (100…10000)";
    }
    return std::nullopt;
}

// ping6 reads its options as ping does, up to the first operand, but it binds with -B (its
// -I only picks the source of multicast and link-local echoes) and its -W is a flag, not a
// wait: a value after it would end the options and be read as a hop. Its waiting is left to
// the budget, which ends a ping6 that gets no reply.
struct Tool {
    std::string path;
    std::string interfaceFlag;
    bool takesWait;
};

Tool toolFor(const std::string& target) {
    if (target.find(':') != std::string::npos) return {"/sbin/ping6", "-B", false};
    return {"/sbin/ping", "-b", true};
}

std::vector<std::string> waitArguments(const Tool& tool, std::int64_t timeoutMillis) {
    if (!tool.takesWait) return {};
    return {"-W", std::to_string(timeoutMillis)};
}

std::string formatted(const char* pattern, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, pattern, value);
    return buffer;
}

}  // namespace

std::optional<std::string> rejectionForDFPing(std::string_view target, std::int64_t payloadBytes,
                                              std::string_view boundInterface,
                                              std::int64_t timeoutMillis) {
    if (!isAcceptableTarget(target)) return "Invalid target";
    if (payloadBytes < 0 || payloadBytes > 8000) return "payloadBytes out of range";
    if (!netconfig::isValidServiceName(boundInterface)) return "Invalid boundInterface";
    return rejectionForTimeout(timeoutMillis);
}

std::optional<std::string> rejectionForGatewayPing(std::string_view target, std::int64_t count,
                                                   std::int64_t spacingMillis,
                                                   std::string_view boundInterface,
                                                   std::int64_t timeoutMillis) {
    if (!isAcceptableTarget(target)) return "Invalid target";
    if (count < 2 || count > 12) return "count out of range (2…12)";
    if (spacingMillis < 50 || spacingMillis > 2000) return "spacingMillis out of range (50…2000)";
    if (!netconfig::isValidServiceName(boundInterface)) return "Invalid boundInterface";
    return rejectionForTimeout(timeoutMillis);
}

PingCommand dfPingCommand(const std::string& target, std::int64_t payloadBytes,
                          const std::string& boundInterface, std::int64_t timeoutMillis) {
    Tool tool = toolFor(target);
    std::vector<std::string> arguments{"-c", "1"};
    for (auto& argument : waitArguments(tool, timeoutMillis))
        arguments.push_back(std::move(argument));
    arguments.insert(arguments.end(), {"-s", std::to_string(payloadBytes), "-D", tool.interfaceFlag,
                                       boundInterface, target});
    return {tool.path, std::move(arguments)};
}

PingCommand gatewayPingCommand(const std::string& target, std::int64_t count,
                               std::int64_t spacingMillis, const std::string& boundInterface,
                               std::int64_t timeoutMillis) {
    Tool tool = toolFor(target);
    const std::string interval = formatted("%.2f", static_cast<double>(spacingMillis) / 1000.0);
    std::vector<std::string> arguments{"-c", std::to_string(count), "-i", interval};
    for (auto& argument : waitArguments(tool, timeoutMillis))
        arguments.push_back(std::move(argument));
    arguments.insert(arguments.end(), {tool.interfaceFlag, boundInterface, target});
    return {tool.path, std::move(arguments)};
}

namespace {

using service::LogLine;

bool notStarted(const service::ToolFailure& failure) {
    return failure.kind() == service::ToolFailure::Kind::couldNotStart;
}
bool ranOutOfBudget(const service::ToolFailure& failure) {
    return failure.kind() == service::ToolFailure::Kind::budgetRanOut;
}

// The one outcome of a DF ping: a reply that went out and came back fits; no reply, or a ping
// killed at its budget, does not; a ping that never sent its echo could not probe.
service::BoolOutcome dfPingOutcome(const std::string& target, std::int64_t payloadBytes,
                                   const PingCommand& command, double budget) {
    auto run = service::runTool({command.path, command.arguments, std::nullopt, budget});
    std::vector<LogLine> lines;
    bool success = run.has_value();
    if (!run) {
        const auto& failure = run.error();
        if (notStarted(failure)) {
            return {{LogLine::error("ping subprocess failed to launch: %{public}s", failure.err())},
                    false,
                    std::nullopt};
        }
        if (ranOutOfBudget(failure)) {
            lines.push_back(LogLine::error(
                "ping exceeded its %fs budget and was killed — reported as a non-fit: "
                "target=%{public}s payload=%ld",
                budget, target, payloadBytes));
        } else if (failure.code() != noReplyStatus) {
            // The echo never went out (a usage error, a host that does not resolve, an interface
            // the Mac lacks): that says nothing of the path, so it is no "does not fit".
            auto message = failure.sentence(command.path.substr(command.path.rfind('/') + 1));
            return {{LogLine::error("ping could not probe: %{public}s", message)}, false, message};
        }
    }
    lines.push_back(LogLine::notice("ping result: target=%{public}s payload=%ld success=%{bool}d",
                                    target, payloadBytes, success));
    return {std::move(lines), success, std::nullopt};
}

// The one outcome of a gateway ping: the warm median of the replies it printed (those before a
// kill at its budget too), or -1 when there is none.
service::DoubleOutcome gatewayPingOutcome(const std::string& target, std::int64_t count,
                                          const std::string& boundInterface,
                                          const PingCommand& command, double budget) {
    auto run = service::runTool({command.path, command.arguments, std::nullopt, budget});
    std::vector<LogLine> lines;
    std::string printed = run ? run->out : run.error().out();
    if (!run && notStarted(run.error())) {
        return {{LogLine::error("gateway ping subprocess failed to launch: %{public}s",
                                run.error().err())},
                -1.0,
                std::nullopt};
    }
    if (!run && ranOutOfBudget(run.error())) {
        lines.push_back(LogLine::error(
            "gateway ping exceeded its %fs budget and was killed: target=%{public}s via "
            "%{public}s",
            budget, target, boundInterface));
    }
    const auto median = parseGatewayPingMedianMillis(printed, count > 2);
    if (!median) {
        lines.push_back(LogLine::notice("gateway ping %{public}s via %{public}s: no warm reply",
                                        target, boundInterface));
        return {std::move(lines), -1.0, std::nullopt};
    }
    lines.push_back(
        LogLine::notice("gateway ping %{public}s via %{public}s: warm-median=%{public}s ms", target,
                        boundInterface, formatted("%.1f", *median)));
    return {std::move(lines), *median, std::nullopt};
}

}  // namespace

void runDFPingSubprocess(const std::string& target, std::int64_t payloadBytes,
                         const std::string& boundInterface, std::int64_t timeoutMillis,
                         const UncheckedReplyBox& replyBox) {
    const auto log = service::makeLogger("DFPing");
    log.notice("ping start: target=%{public}s payload=%ld boundIf=%{public}s", target, payloadBytes,
               boundInterface);
    const PingCommand command = dfPingCommand(target, payloadBytes, boundInterface, timeoutMillis);
    const double budget = UlvexHelperConstants::dfPingBudgetSeconds(timeoutMillis);
    dfPingOutcome(target, payloadBytes, command, budget).report(log, replyBox.reply);
}

void runGatewayPingSubprocess(const std::string& target, std::int64_t count,
                              std::int64_t spacingMillis, const std::string& boundInterface,
                              std::int64_t timeoutMillis, const UncheckedDoubleReplyBox& replyBox) {
    const PingCommand command =
        gatewayPingCommand(target, count, spacingMillis, boundInterface, timeoutMillis);
    const double budget =
        UlvexHelperConstants::gatewayPingBudgetSeconds(count, spacingMillis, timeoutMillis);
    gatewayPingOutcome(target, count, boundInterface, command, budget)
        .report(service::makeLogger("GatewayPing"), replyBox.reply);
}

}  // namespace diagnostics

void HelperService::pingWithDontFragment(std::string target, std::int64_t payloadBytes,
                                         std::string boundInterface, std::int64_t timeoutMillis,
                                         BoolReply reply) {
    if (auto rejection =
            diagnostics::rejectionForDFPing(target, payloadBytes, boundInterface, timeoutMillis))
        return service::BoolOutcome(false, std::move(rejection)).report(log, reply);
    platform::dispatch::async(
        platform::dispatch::Priority::UserInitiated,
        [target = std::move(target), payloadBytes, boundInterface = std::move(boundInterface),
         timeoutMillis, box = UncheckedReplyBox{std::move(reply)}] {
            diagnostics::runDFPingSubprocess(target, payloadBytes, boundInterface, timeoutMillis,
                                             box);
        });
}

void HelperService::gatewayPingRTT(std::string target, std::int64_t count,
                                   std::int64_t spacingMillis, std::string boundInterface,
                                   std::int64_t timeoutMillis, DoubleReply reply) {
    if (auto rejection = diagnostics::rejectionForGatewayPing(target, count, spacingMillis,
                                                              boundInterface, timeoutMillis))
        return service::DoubleOutcome(-1.0, std::move(rejection)).report(log, reply);
    platform::dispatch::async(platform::dispatch::Priority::UserInitiated,
                              [target = std::move(target), count, spacingMillis,
                               boundInterface = std::move(boundInterface), timeoutMillis,
                               box = UncheckedDoubleReplyBox{std::move(reply)}] {
                                  diagnostics::runGatewayPingSubprocess(
                                      target, count, spacingMillis, boundInterface, timeoutMillis,
                                      box);
                              });
}

}  // namespace ulvex
