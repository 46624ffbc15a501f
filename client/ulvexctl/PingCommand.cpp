// ulvexctl ping: the helper's version.
#include "Command.h"

namespace ulvex::ctl {
namespace {

const CommandRegistration ping("ping", "the helper's version", [](Subcommand&) -> Runner {
    return [](const Context& context) {
        return report(context.call(protocol::Selector::ping, {}), context);
    };
});

}  // namespace
}  // namespace ulvex::ctl
