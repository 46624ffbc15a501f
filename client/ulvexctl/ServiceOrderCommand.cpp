// ulvexctl service order SERVICE...
#include <memory>

#include "Command.h"
#include "ReplyPrinters.h"

namespace ulvex::ctl {
namespace {

const CommandRegistration order(
    "service order", "rewrite the service order, most preferred first",
    [](Subcommand& app) -> Runner {
        auto names = std::make_shared<std::vector<std::string>>();
        app.addOption("services", *names, "every service, most preferred first").required();
        app.footer("Example:\n  ulvexctl service order Ethernet Wi-Fi \"Thunderbolt Bridge\"");
        return [names](const Context& context) {
            client::List list(names->begin(), names->end());
            return report(context.call(protocol::Selector::setServiceOrder, {client::Value(list)}),
                          context, printDone("Service order: rewritten"));
        };
    });

}  // namespace
}  // namespace ulvex::ctl
