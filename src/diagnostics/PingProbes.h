#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/HelperService.h"

// The Don't-Fragment ping and the gateway round-trip probe: the system's ping, run as root
// through one chosen interface. The protocol methods check their arguments on the connection's
// queue and hand the run to the global queue; these operations are that run and its checks.
namespace ulvex::diagnostics {

// Why the arguments are refused (the first failing check), or absent.
[[nodiscard]] std::optional<std::string> rejectionForDFPing(std::string_view target,
                                                            std::int64_t payloadBytes,
                                                            std::string_view boundInterface,
                                                            std::int64_t timeoutMillis);
[[nodiscard]] std::optional<std::string> rejectionForGatewayPing(std::string_view target,
                                                                 std::int64_t count,
                                                                 std::int64_t spacingMillis,
                                                                 std::string_view boundInterface,
                                                                 std::int64_t timeoutMillis);

struct PingCommand {
    std::string path;  // "/sbin/ping", or "/sbin/ping6" for a target with ":"
    std::vector<std::string> arguments;
};

PingCommand dfPingCommand(const std::string& target, std::int64_t payloadBytes,
                          const std::string& boundInterface, std::int64_t timeoutMillis);
PingCommand gatewayPingCommand(const std::string& target, std::int64_t count,
                               std::int64_t spacingMillis, const std::string& boundInterface,
                               std::int64_t timeoutMillis);

// Run ping, log, and answer through the box exactly once. They block the calling thread for up
// to the budget plus the runner's kill grace.
void runDFPingSubprocess(const std::string& target, std::int64_t payloadBytes,
                         const std::string& boundInterface, std::int64_t timeoutMillis,
                         const UncheckedReplyBox& replyBox);
void runGatewayPingSubprocess(const std::string& target, std::int64_t count,
                              std::int64_t spacingMillis, const std::string& boundInterface,
                              std::int64_t timeoutMillis, const UncheckedDoubleReplyBox& replyBox);

}  // namespace ulvex::diagnostics
