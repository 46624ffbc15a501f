// ulvexctl ping-gateway TARGET IF [--count N] [--spacing-ms N] [--timeout-ms N]: the median
// round-trip time of a short burst of echoes, the first (cold) one left out.
#include <cstdio>
#include <iostream>
#include <memory>

#include "Command.h"

namespace ulvex::ctl {
namespace {

struct Arguments {
    std::string target;
    std::string boundInterface;
    std::int64_t count = 5;
    std::int64_t spacingMillis = 200;
    std::int64_t timeoutMillis = 1000;
};

const CommandRegistration pingGateway(
    "ping-gateway", "the median round-trip time to the gateway through one interface",
    [](Subcommand& command) -> Runner {
        auto a = std::make_shared<Arguments>();
        command.addOption("target", a->target, "the gateway's address").required();
        command.addOption("interface", a->boundInterface, "the interface the echoes leave by")
            .required();
        command.addOption("--count", a->count, "echoes to send (2 to 12, default 5)").range(2, 12);
        command
            .addOption("--spacing-ms", a->spacingMillis,
                       "milliseconds between echoes (50 to 2000, default 200)")
            .range(50, 2000);
        command
            .addOption("--timeout-ms", a->timeoutMillis,
                       "how long to wait for each reply (100 to 10000, default 1000)")
            .range(100, 10000);
        command.footer(
            "With more than 2 echoes the first reply is left out: it may include address "
            "resolution.\nExample: ulvexctl ping-gateway 192.168.1.1 en0 --count 5 --spacing-ms "
            "200");
        return [a](const Context& context) {
            const auto outcome = context.call(
                protocol::Selector::gatewayPingRTT,
                {client::Value(a->target), client::Value(a->count), client::Value(a->spacingMillis),
                 client::Value(a->boundInterface), client::Value(a->timeoutMillis)});
            auto readable = [a](const Reply& reply) {
                const double millis = reply.number("medianMillis").value_or(-1.0);
                if (millis < 0) {
                    std::cout << "no warm reply from " << a->target << " via " << a->boundInterface
                              << "\n";
                } else {
                    char text[32];
                    std::snprintf(text, sizeof text, "%.3f", millis);
                    std::cout << "warm median round trip to " << a->target << " via "
                              << a->boundInterface << ": " << text << " ms\n";
                }
            };
            // -1: no warm reply.
            auto json = [](ShownReply& shown, Fields&) {
                if (shown.number("medianMillis").value_or(-1.0) < 0)
                    shown.set("medianMillis", client::Value());
            };
            return report(outcome, context, Presentation{readable, nullptr, json});
        };
    });

}  // namespace
}  // namespace ulvex::ctl
