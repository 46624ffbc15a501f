// ulvexctl ikev2-log SERVER [--minutes N]: the IKEv2 provider's recent log lines about one VPN
// server (errors, state changes, completion, tunnel status, the server's address).
#include <chrono>
#include <iostream>
#include <memory>

#include "Command.h"
#include "ReplyPrinters.h"

namespace ulvex::ctl {
namespace {

struct Arguments {
    std::string server;
    double minutes = 5;
};

const CommandRegistration ikev2Log(
    "ikev2-log", "the IKEv2 provider's recent log lines about one VPN server",
    [](Subcommand& command) -> Runner {
        auto a = std::make_shared<Arguments>();
        command.addOption("server", a->server, "the VPN server's host name or address").required();
        command
            .addOption("--minutes", a->minutes,
                       "how far back to look (default 5; the helper looks back 5 minutes at "
                       "most)")
            .nonNegative();
        command.footer("Example: ulvexctl ikev2-log vpn.example.com --minutes 2");
        return [a](const Context& context) {
            using namespace std::chrono;
            const double now = duration<double>(system_clock::now().time_since_epoch()).count();
            const auto outcome =
                context.call(protocol::Selector::readIKEv2DiagnosticLog,
                             {client::Value(now - a->minutes * 60), client::Value(a->server)});
            auto readable = [a](const Reply& reply) {
                if (auto lines = reply.text("lines"); lines && !lines->empty()) {
                    std::cout << *lines << "\n";
                } else {
                    std::cerr << "no IKEv2 log lines about " << a->server << "\n";
                }
            };
            return report(outcome, context, Presentation{readable, nullptr, textAsLines("lines")});
        };
    });

}  // namespace
}  // namespace ulvex::ctl
