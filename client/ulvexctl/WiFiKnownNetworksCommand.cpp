// ulvexctl wifi known-networks [-o FILE | --list]: the system's known-networks property list, as
// stored, or the networks it remembers.
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "Command.h"
#include "KnownNetworksList.h"
#include "UserFile.h"
#include "platform/terminal.h"
#include "platform/user_files.h"

namespace ulvex::ctl {
namespace {

// The reply arrived but its bytes could not be written where they were to go.
constexpr int exitNotWritten = 1;

constexpr int standardOutput = 1;

struct Options {
    std::string output;
    bool list = false;
};

std::string_view asText(const client::Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

int list(const Called& called, const Context& context) {
    const client::Bytes* bytes = called.reply().bytes("plist");
    if (!called.replied() || bytes == nullptr) return report(called, context);
    auto networks = knownNetworks(asText(*bytes));
    if (!networks) {
        if (context.json)
            std::cout << toJSONObjectText({{"networks", client::Value()},
                                           {"error", client::Value(networks.error().message)}})
                      << "\n";
        return fail(exitRefused, networks.error().message);
    }
    if (context.json) {
        // Objects, not pairs: a script reads them by name.
        nlohmann::ordered_json items = nlohmann::ordered_json::array();
        for (const auto& network : *networks)
            items.push_back({{"ssid", network.ssid}, {"security", network.security}});
        std::cout << nlohmann::ordered_json{{"networks", items}, {"error", nullptr}}.dump(
                         -1, ' ', false, nlohmann::json::error_handler_t::replace)
                  << "\n";
        return exitReply;
    }
    if (networks->empty()) std::cout << "no known networks\n";
    for (const auto& network : *networks)
        std::cout << network.ssid << "  (" << network.security << ")\n";
    return exitReply;
}

const CommandRegistration knownNetworksCommand(
    "wifi known-networks",
    "the system's known-networks file (a binary property list), or the networks it remembers",
    [](Subcommand& app) -> Runner {
        auto o = std::make_shared<Options>();
        app.addOption("-o,--output", o->output,
                      "write the file's bytes here (created readable by you only; - for standard "
                      "output)")
            .file();
        app.addFlag("--list", o->list, "the remembered networks' names and security types");
        app.footer(
            "Without -o the bytes go to standard output unless it is a terminal (then nothing is "
            "written and the exit status is 1).\n"
            "Example:\n  ulvexctl wifi known-networks -o known-networks.plist\n"
            "  ulvexctl wifi known-networks --list");
        return [o](const Context& context) {
            if (o->list && !o->output.empty())
                return fail(exitUsage, "--list prints the networks; it takes no -o");
            auto outcome = context.call(protocol::Selector::readKnownWiFiPlistData, {});
            if (o->list) return list(outcome, context);
            const client::Bytes* bytes = outcome.reply().bytes("plist");
            const bool toStandardOutput = o->output.empty() || o->output == "-";
            if (bytes != nullptr && !toStandardOutput) {
                if (auto written = platform::user_files::write(o->output, asText(*bytes));
                    !written) {
                    std::cerr << "ulvexctl: cannot write " << o->output << ": "
                              << written.error().message << "\n";
                    return exitNotWritten;
                }
            }
            // Binary bytes are not for a terminal; asked for with -o - they go there anyway.
            const bool refusedTerminal = bytes != nullptr && o->output.empty() && !context.json &&
                                         platform::terminal::isTerminal(standardOutput);
            int status = report(outcome, context, [&](const Reply&) {
                if (bytes == nullptr) return;
                if (!toStandardOutput) {
                    std::cout << "wrote " << bytes->size() << " bytes to " << o->output << "\n";
                } else if (!refusedTerminal) {
                    std::cout.write(reinterpret_cast<const char*>(bytes->data()),
                                    static_cast<std::streamsize>(bytes->size()));
                }
            });
            if (status == exitReply && refusedTerminal)
                return fail(exitNotWritten,
                            std::to_string(bytes->size()) +
                                " bytes of a binary property list were not written to the "
                                "terminal: save them with -o FILE, or see them with --list");
            return status;
        };
    });

}  // namespace
}  // namespace ulvex::ctl
