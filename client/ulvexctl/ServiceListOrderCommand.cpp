// ulvexctl service list-order
#include "Command.h"
#include "ReplyPrinters.h"

namespace ulvex::ctl {
namespace {

const CommandRegistration listOrder(
    "service list-order", "the service order as networksetup lists it",
    [](Subcommand& app) -> Runner {
        app.footer("Example:\n  ulvexctl service list-order");
        return [](const Context& context) {
            return report(context.call(protocol::Selector::listServiceOrder, {}), context,
                          Presentation{printText, nullptr, textAsLines});
        };
    });

}  // namespace
}  // namespace ulvex::ctl
