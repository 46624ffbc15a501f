// ulvexctl ping-df TARGET PAYLOAD IF [--timeout-ms N]: does a packet of that size reach the
// target through that interface without being fragmented?
#include <iostream>
#include <memory>

#include "Command.h"

namespace ulvex::ctl {
namespace {

struct Arguments {
    std::string target;
    std::int64_t payloadBytes = 0;
    std::string boundInterface;
    std::int64_t timeoutMillis = 1000;
};

const CommandRegistration pingDF(
    "ping-df", "one Don't-Fragment echo: does a payload of that size fit the path?",
    [](Subcommand& command) -> Runner {
        auto a = std::make_shared<Arguments>();
        command.addOption("target", a->target, "the address to ping").required();
        command.addOption("payload", a->payloadBytes, "ICMP payload bytes (0 to 8000)")
            .required()
            .range(0, 8000);
        command.addOption("interface", a->boundInterface, "the interface the echo leaves by")
            .required();
        command
            .addOption("--timeout-ms", a->timeoutMillis,
                       "how long to wait for the reply (100 to 10000, default 1000)")
            .range(100, 10000);
        command.footer(
            "A payload of 1472 bytes fills a 1500-byte IPv4 packet (20 IP + 8 ICMP header bytes).\n"
            "Example: ulvexctl ping-df 192.168.1.1 1472 en0 --timeout-ms 1000");
        return [a](const Context& context) {
            const auto outcome =
                context.call(protocol::Selector::pingWithDontFragment,
                             {client::Value(a->target), client::Value(a->payloadBytes),
                              client::Value(a->boundInterface), client::Value(a->timeoutMillis)});
            return report(outcome, context, [a](const Reply& reply) {
                if (reply.flag("fits")) {
                    std::cout << "fits: a " << a->payloadBytes << "-byte payload reached "
                              << a->target << " through " << a->boundInterface << " unfragmented\n";
                } else {
                    std::cout << "does not fit: no reply to a " << a->payloadBytes
                              << "-byte payload sent to " << a->target << " through "
                              << a->boundInterface << " with fragmentation forbidden\n";
                }
            });
        };
    });

}  // namespace
}  // namespace ulvex::ctl
