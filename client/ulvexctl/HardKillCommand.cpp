// ulvexctl hardkill on|off: cut this Mac off every network, or lift the blackout.
#include <iostream>

#include "Command.h"
#include "SlowCall.h"

namespace ulvex::ctl {
namespace {

const CommandGroupRegistration hardkill(
    "hardkill", "the Hard Kill: a blackout of every network, proven before it is reported");

// The helper answers only once the cut (or its absence) is proven; that takes a few seconds.
Runner request(bool engaged) {
    return [engaged](const Context& context) {
        auto outcome = callSayingWhenSlow(
            context, protocol::Selector::setHardKill, {client::Value(engaged)},
            engaged ? "still waiting — the helper proves the cut with outbound probes before it "
                      "answers"
                    : "still waiting — the helper proves the blackout gone before it answers");
        return report(outcome, context, [engaged](const client::List& values) {
            const char* what = engaged ? "Hard Kill on" : "Hard Kill off";
            if (!flagAt(values, 0)) {
                std::cout << what << ": failed — "
                          << textAt(values, 1).value_or("the helper gave no reason") << "\n";
            } else if (engaged) {
                std::cout << what << ": engaged — this Mac is cut off from every network\n";
            } else {
                // Also the answer when nothing stood, or when the blackout is another account's.
                std::cout << what << ": done — no blackout of yours is standing\n";
            }
        });
    };
}

const CommandRegistration on("hardkill on",
                             "cut this Mac off every network, proven before it "
                             "is reported",
                             [](Subcommand& app) -> Runner {
                                 app.footer("Example:\n  ulvexctl hardkill on");
                                 return request(true);
                             });
const CommandRegistration off("hardkill off",
                              "lift the blackout you engaged, proven gone before it is reported",
                              [](Subcommand& app) -> Runner {
                                  app.footer("Example:\n  ulvexctl hardkill off");
                                  return request(false);
                              });

}  // namespace
}  // namespace ulvex::ctl
