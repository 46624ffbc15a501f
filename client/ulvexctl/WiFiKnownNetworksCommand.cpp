// ulvexctl wifi known-networks [-o FILE]: the system's known-networks property list, as stored.
#include <iostream>
#include <memory>

#include "Command.h"
#include "platform/terminal.h"
#include "platform/user_files.h"

namespace ulvex::ctl {
namespace {

// The reply arrived but its bytes could not be written to FILE.
constexpr int exitNotWritten = 1;

constexpr int standardOutput = 1;

struct Options {
    std::string output;
};

const client::Bytes* bytesAt(const client::List& values) {
    return values.empty() ? nullptr : values[0].get<client::Bytes>();
}

const CommandRegistration knownNetworks(
    "wifi known-networks", "the system's known-networks file (a binary property list)",
    [](Subcommand& app) -> Runner {
        auto o = std::make_shared<Options>();
        app.addOption("-o,--output", o->output,
                      "write the file's bytes here (created readable by you only)");
        app.footer(
            "Without -o the bytes go to standard output unless it is a terminal.\n"
            "Example:\n  ulvexctl wifi known-networks -o known-networks.plist");
        return [o](const Context& context) {
            auto outcome = context.call(protocol::Selector::readKnownWiFiPlistData, {});
            const client::Bytes* bytes = bytesAt(outcome.values());
            if (bytes != nullptr && !o->output.empty()) {
                std::string_view contents(reinterpret_cast<const char*>(bytes->data()),
                                          bytes->size());
                if (auto written = platform::user_files::write(o->output, contents); !written) {
                    std::cerr << "ulvexctl: cannot write " << o->output << ": "
                              << written.error().message << "\n";
                    return exitNotWritten;
                }
            }
            return report(outcome, context, [&](const client::List& values) {
                (void)values;
                if (bytes == nullptr) return;
                if (!o->output.empty()) {
                    std::cout << "wrote " << bytes->size() << " bytes to " << o->output << "\n";
                } else if (platform::terminal::isTerminal(standardOutput)) {
                    std::cout << bytes->size()
                              << " bytes of a binary property list; save them with -o FILE\n";
                } else {
                    std::cout.write(reinterpret_cast<const char*>(bytes->data()),
                                    static_cast<std::streamsize>(bytes->size()));
                }
            });
        };
    });

}  // namespace
}  // namespace ulvex::ctl
