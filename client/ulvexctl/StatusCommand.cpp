// ulvexctl status: what the helper holds, at a glance — its version, the Hard Kill, LAN
// isolation and pf enforcement.
#include <iostream>
#include <nlohmann/json.hpp>

#include "Command.h"
#include "HardKillStatusText.h"
#include "LANIsolationText.h"

namespace ulvex::ctl {
namespace {

std::string pfText(const Called& enforcement, const Called& residue) {
    std::string text;
    if (!enforcement.replied()) {
        text = "enforcement not known — no reply";
    } else {
        const Reply values = enforcement.reply();
        const auto count = values.integer("stateCount").value_or(-1);
        // Capitals for what needs attention: pf off is the stock state while nothing of
        // ULVEX's is in place.
        const bool nothingOfOurs = !values.flag("rulesLoaded") && !values.flag("markerPresent") &&
                                   residue.replied() && !residue.reply().text("error") &&
                                   !residue.reply().flag("rulesLoaded") &&
                                   !residue.reply().flag("referenceHeld");
        text = values.text("error") && !values.flag("pfEnabled") ? "enforcement not known"
               : values.flag("pfEnabled")                        ? "enforcing"
               : nothingOfOurs                                   ? "off — nothing of ULVEX's"
                                                                 : "NOT enforcing";
        text += ", " + (count < 0 ? std::string("connections tracked unknown")
                                  : std::to_string(count) + " connection(s) tracked");
    }
    if (residue.replied())
        text += residue.reply().flag("referenceHeld") ? ", a pf reference of ULVEX's held"
                                                      : ", no pf reference of ULVEX's";
    return text;
}

nlohmann::ordered_json object(const Fields& fields) {
    return nlohmann::ordered_json::parse(toJSONObjectText(fields));
}

int status(const Context& context) {
    auto ping = context.call(protocol::Selector::ping, {});
    if (!ping.replied()) return report(ping, context);
    auto hardKill = readHardKill(context);
    auto enforcement = context.call(protocol::Selector::readHardKillEnforcement, {});
    auto residue = context.call(protocol::Selector::readHardKillResidueWithToken, {});
    const Called& lan = hardKill.lan;
    const bool unknown = !hardKill.status.replied() || hardKill.status.reply().text("error") ||
                         !lan.replied() || lan.reply().text("error");
    if (context.json) {
        nlohmann::ordered_json screen;
        screen["version"] = ping.reply().text("version").value_or("");
        auto hardKillObject = object(hardKillFields(hardKill));
        hardKillObject["referenceHeld"] =
            residue.replied() ? nlohmann::ordered_json(residue.reply().flag("referenceHeld"))
                              : nullptr;
        screen["hardKill"] = hardKillObject;
        auto lanObject = object(namedValues(*lan.method, lan.values()));
        lanObject.erase("hardKillOwner");  // shown with the Hard Kill
        screen["lanIsolation"] = lanObject;
        auto count = enforcement.reply().integer("stateCount").value_or(-1);
        screen["pf"] = {
            {"enabled", enforcement.replied() && !enforcement.reply().text("error")
                            ? nlohmann::ordered_json(enforcement.reply().flag("pfEnabled"))
                            : nullptr},
            {"stateCount",
             count < 0 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(count)}};
        std::cout << screen.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } else {
        std::cout << ping.reply().text("version").value_or("") << "\n"
                  << "Hard Kill: " << hardKillText(hardKill) << "\n"
                  << "LAN isolation: " << lanIsolationText(lan) << "\n"
                  << "pf: " << pfText(enforcement, residue) << "\n";
    }
    if (unknown) return fail(exitRefused, "part of the helper's state could not be read");
    if (standingButNotEnforced(hardKill))
        return fail(exitRefused, "the blackout stands but pf does not enforce it — traffic passes");
    return exitReply;
}

const CommandRegistration statusCommand(
    "status", "what the helper holds: its version, the Hard Kill, LAN isolation, pf",
    [](Subcommand& app) -> Runner {
        app.footer("Example:\n  ulvexctl status\n  ulvexctl --json status");
        return status;
    });

}  // namespace
}  // namespace ulvex::ctl
