// ulvexctl wifi power SERVICE on|off
#include <memory>

#include "Command.h"
#include "ReplyPrinters.h"

namespace ulvex::ctl {
namespace {

struct Options {
    std::string service, setting;
};

const CommandRegistration power(
    "wifi power", "switch Wi-Fi on or off", [](Subcommand& app) -> Runner {
        auto o = std::make_shared<Options>();
        app.addOption("service", o->service, "the Wi-Fi service, e.g. Wi-Fi").required();
        app.addOption("setting", o->setting, "on or off").required().oneOf({"on", "off"});
        app.footer("Example:\n  ulvexctl wifi power Wi-Fi off");
        return [o](const Context& context) {
            return report(
                context.call(protocol::Selector::setWiFiPower, {o->service, o->setting == "on"}),
                context, printDone(o->service + " power: " + o->setting));
        };
    });

}  // namespace
}  // namespace ulvex::ctl
