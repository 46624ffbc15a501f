// ulvexctl uninstall [--yes] and ulvexctl terminate: the helper removes itself from this Mac
// (lifting any blackout first), or just exits.
#include <algorithm>
#include <cctype>
#include <iostream>
#include <memory>
#include <string>

#include "Command.h"
#include "SlowCall.h"
#include "platform/terminal.h"

namespace ulvex::ctl {
namespace {

constexpr int exitDeclined = 1;

// On a terminal the person confirms first; without one only --yes says so.
bool confirmed() {
    std::cerr << "Remove the ULVEX Helper from this Mac? It lifts any blackout first. [y/N] "
              << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    std::transform(answer.begin(), answer.end(), answer.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return answer == "y" || answer == "yes";
}

const CommandRegistration uninstall(
    "uninstall", "remove the helper from this Mac; any blackout is lifted and proven gone first",
    [](Subcommand& app) -> Runner {
        auto yes = std::make_shared<bool>(false);
        app.addFlag("--yes,-y", *yes, "do not ask for confirmation on a terminal");
        app.footer(
            "Without a terminal --yes is required. Exits 1 when the question is answered no.\n\n"
            "Example:\n  ulvexctl uninstall --yes");
        return [yes](const Context& context) {
            if (!*yes && !platform::terminal::standardInputIsTerminal())
                return fail(exitUsage,
                            "uninstall without a terminal needs --yes: nothing asked, nothing "
                            "changed");
            if (!*yes && !confirmed()) {
                std::cout << "Uninstall cancelled — nothing was changed.\n";
                return exitDeclined;
            }
            auto outcome = callSayingWhenSlow(
                context, protocol::Selector::uninstallSelf, {},
                "still waiting — the helper makes sure no blackout stands before it removes "
                "itself");
            return report(outcome, context, [](const Reply&) {
                std::cout << "Uninstall: done — the ULVEX Helper removed itself and unloads in a "
                             "moment\n";
            });
        };
    });

const CommandRegistration terminate(
    "terminate", "make the helper exit; the next request starts a fresh one",
    [](Subcommand& app) -> Runner {
        app.footer("Example:\n  ulvexctl terminate");
        return [](const Context& context) {
            auto outcome = context.call(protocol::Selector::selfTerminate, {});
            return report(outcome, context, [](const Reply&) {
                std::cout << "Terminate: the helper exits now; the next request starts a fresh "
                             "one\n";
            });
        };
    });

}  // namespace
}  // namespace ulvex::ctl
