// ulvexctl service list-order: the service order as networksetup lists it; with --json each
// service as an object beside the raw lines.
#include <iostream>
#include <nlohmann/json.hpp>
#include <string_view>

#include "Command.h"
#include "ReplyPrinters.h"
#include "platform/text.h"

namespace ulvex::ctl {
namespace {

using nlohmann::ordered_json;

// "(1) Wi-Fi" ("(*) Wi-Fi" when disabled), then "(Hardware Port: Wi-Fi, Device: en0)".
ordered_json servicesOf(const std::string& listing) {
    ordered_json services = ordered_json::array();
    std::optional<ordered_json> pending;
    for (auto line : platform::text::fields(listing, '\n')) {
        static constexpr std::string_view port = "(Hardware Port: ";
        if (pending && line.starts_with(port) && line.ends_with(")")) {
            std::string_view rest = line.substr(port.size(), line.size() - port.size() - 1);
            // A port's name may hold ", " itself: the device follows the last one.
            static constexpr std::string_view device = ", Device: ";
            const auto at = rest.rfind(device);
            (*pending)["hardwarePort"] = std::string(rest.substr(0, at));
            (*pending)["device"] = at == std::string_view::npos || at + device.size() == rest.size()
                                       ? ordered_json(nullptr)
                                       : ordered_json(std::string(rest.substr(at + device.size())));
            services.push_back(std::move(*pending));
            pending.reset();
            continue;
        }
        const auto close = line.find(") ");
        if (!line.starts_with("(") || close == std::string_view::npos) continue;
        if (pending) services.push_back(std::move(*pending));
        const bool enabled = line.substr(1, close - 1) != "*";
        pending = ordered_json{{"name", std::string(line.substr(close + 2))},
                               {"hardwarePort", nullptr},
                               {"device", nullptr},
                               {"enabled", enabled}};
    }
    if (pending) services.push_back(std::move(*pending));
    return services;
}

const CommandRegistration listOrder(
    "service list-order", "the service order as networksetup lists it",
    [](Subcommand& app) -> Runner {
        app.footer(
            "With --json each service is an object (name, hardwarePort, device, enabled) beside "
            "the raw lines.\nExample:\n  ulvexctl service list-order\n  ulvexctl --json service "
            "list-order");
        return [](const Context& context) {
            auto called = context.call(protocol::Selector::listServiceOrder, {});
            if (!context.json || !called.replied())
                return report(called, context,
                              Presentation{printText("order"), nullptr, textAsLines("order")});
            client::List values = called.values();
            Fields none;
            ShownReply shown(*called.method, values);
            textAsLines("order")(shown, none);
            auto object =
                ordered_json::parse(toJSONObjectText(namedValues(*called.method, values)));
            auto listing = called.reply().text("order");
            object["services"] = listing ? servicesOf(*listing) : ordered_json(nullptr);
            std::cout << object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                      << "\n";
            if (failed(*called.method, called.values()))
                return fail(exitRefused, failureText(*called.method, called.values()));
            return exitReply;
        };
    });

}  // namespace
}  // namespace ulvex::ctl
