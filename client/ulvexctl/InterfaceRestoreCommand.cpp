// ulvexctl interface restore IF
#include <memory>

#include "Command.h"
#include "ReplyPrinters.h"

namespace ulvex::ctl {
namespace {

const CommandRegistration restore(
    "interface restore", "bring up an interface no network service owns and start DHCP on it",
    [](Subcommand& app) -> Runner {
        auto interface = std::make_shared<std::string>();
        app.addOption("interface", *interface, "the BSD name, e.g. en5").required();
        app.footer("Example:\n  ulvexctl interface restore en5");
        return [interface](const Context& context) {
            return report(
                context.call(protocol::Selector::restoreDriverProvisionedInterface, {*interface}),
                context, printDone(*interface + ": restored — up, with DHCP started"));
        };
    });

}  // namespace
}  // namespace ulvex::ctl
