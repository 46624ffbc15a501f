// ulvexctl ping: the helper's version.
#include "Command.h"

namespace ulvex::ctl {
namespace {

const CommandRegistration ping("ping", "the helper's version", [](Subcommand& app) -> Runner {
    app.footer("Example:\n  ulvexctl ping\n  ulvexctl --json ping");
    return [](const Context& context) {
        return report(context.call(protocol::Selector::ping, {}), context);
    };
});

}  // namespace
}  // namespace ulvex::ctl
