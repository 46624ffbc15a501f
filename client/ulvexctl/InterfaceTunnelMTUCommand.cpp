// ulvexctl interface tunnel-mtu IF N
#include <memory>

#include "Command.h"
#include "ReplyPrinters.h"

namespace ulvex::ctl {
namespace {

struct Options {
    std::string interface;
    std::int64_t mtu = 0;
};

const CommandRegistration tunnelMTU(
    "interface tunnel-mtu", "set the MTU of a tunnel interface (1280 to 1500)",
    [](CLI::App& app) -> Runner {
        auto o = std::make_shared<Options>();
        app.add_option("interface", o->interface, "the tunnel, e.g. utun3")->required();
        app.add_option("mtu", o->mtu, "bytes, 1280 to 1500")->required();
        app.footer("Example:\n  ulvexctl interface tunnel-mtu utun3 1400");
        return [o](const Context& context) {
            return report(
                context.call(protocol::Selector::setRawInterfaceMTU, {o->interface, o->mtu}),
                context, printSuccessOrFailure);
        };
    });

}  // namespace
}  // namespace ulvex::ctl
