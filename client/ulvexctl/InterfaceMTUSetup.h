#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "Command.h"
#include "ReplyPrinters.h"

namespace ulvex::ctl {

// `interface mtu` and `interface tunnel-mtu`: an interface and a number of bytes for a method.
inline Setup interfaceMTUSetup(protocol::Selector selector, std::string interfaceHelp,
                               std::string mtuHelp, std::string example,
                               std::optional<std::pair<std::int64_t, std::int64_t>> bounds = {}) {
    return [=](Subcommand& app) -> Runner {
        struct Options {
            std::string interface;
            std::int64_t mtu = 0;
        };
        auto o = std::make_shared<Options>();
        app.addOption("interface", o->interface, interfaceHelp).required();
        auto mtu = app.addOption("mtu", o->mtu, mtuHelp);
        mtu.required();
        if (bounds) mtu.range(bounds->first, bounds->second);
        app.footer("Example:\n  " + example);
        return [o, selector](const Context& context) {
            return report(context.call(selector, {o->interface, o->mtu}), context,
                          printDone(o->interface + " MTU: set to " + std::to_string(o->mtu)));
        };
    };
}

}  // namespace ulvex::ctl
