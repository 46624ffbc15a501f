// ulvexctl interface hold IF on|off|clear
#include <memory>

#include "Command.h"
#include "ReplyPrinters.h"

namespace ulvex::ctl {
namespace {

struct Options {
    std::string interface, setting;
};

const CommandRegistration hold(
    "interface hold", "hold an interface down until something needs it",
    [](Subcommand& app) -> Runner {
        auto o = std::make_shared<Options>();
        app.addOption("interface", o->interface, "the BSD name, e.g. en0").required();
        app.addOption("setting", o->setting, "on, off, or clear (the system decides)")
            .required()
            .oneOf({"on", "off", "clear"});
        app.footer("Example:\n  ulvexctl interface hold en1 on");
        return [o](const Context& context) {
            client::Value hold;  // nil: remove the setting
            if (o->setting != "clear") hold = std::int64_t{o->setting == "on" ? 1 : 0};
            return report(
                context.call(protocol::Selector::setInterfaceHoldUntilNeeded, {o->interface, hold}),
                context,
                printDone(o->interface + " hold-until-needed: " +
                          (o->setting == "clear" ? std::string("cleared (the system decides)")
                                                 : o->setting)));
        };
    });

}  // namespace
}  // namespace ulvex::ctl
