// ulvexctl interface mtu IF N
#include <memory>

#include "Command.h"
#include "ReplyPrinters.h"

namespace ulvex::ctl {
namespace {

struct Options {
    std::string interface;
    std::int64_t mtu = 0;
};

const CommandRegistration mtu(
    "interface mtu",
    "set the MTU of an interface that has a network service, within its device's range",
    [](CLI::App& app) -> Runner {
        auto o = std::make_shared<Options>();
        app.add_option("interface", o->interface, "the BSD name, e.g. en1")->required();
        app.add_option("mtu", o->mtu, "bytes")->required();
        app.footer("Example:\n  ulvexctl interface mtu en1 9000");
        return [o](const Context& context) {
            return report(context.call(protocol::Selector::setInterfaceMTU, {o->interface, o->mtu}),
                          context, printSuccessOrFailure);
        };
    });

}  // namespace
}  // namespace ulvex::ctl
