// ulvex-sim net ROOT TARGET [--rtt-ms A,B,…] [--mtu N] [--silent | --answering] [--reset]
// The simulated path to one ping target: the round-trip times its replies take (in turn), the
// largest packet that reaches it unfragmented, and whether it answers at all. Prints the
// target's entry as JSON.
#include <iostream>
#include <sstream>

#include "commands/CommandSupport.h"
#include "core/Registry.h"
#include "probes/PingPaths.h"

namespace ulvex::sim {
namespace {

constexpr const char* usage =
    "usage: ulvex-sim net ROOT TARGET [--rtt-ms A,B,...] [--mtu N] [--silent | --answering] "
    "[--reset]\n";

std::optional<std::vector<double>> millisList(const std::string& text) {
    std::vector<double> values;
    std::stringstream pieces(text);
    std::string piece;
    while (std::getline(pieces, piece, ',')) {
        try {
            size_t used = 0;
            double value = std::stod(piece, &used);
            if (used != piece.size() || !(value >= 0)) return std::nullopt;
            values.push_back(value);
        } catch (...) {
            return std::nullopt;
        }
    }
    if (values.empty()) return std::nullopt;
    return values;
}

int netCommand(const std::vector<std::string>& args) {
    if (args.size() < 2) {
        std::cerr << usage;
        return 2;
    }
    auto root = openRoot("net", args[0]);
    if (!root) return 1;
    const std::string& target = args[1];
    net::PingPathChange change;
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string& option = args[i];
        if (option == "--silent") {
            change.silent = true;
        } else if (option == "--answering") {
            change.silent = false;
        } else if (option == "--reset") {
            change.reset = true;
        } else if (option == "--rtt-ms" && i + 1 < args.size()) {
            change.rttMillis = millisList(args[++i]);
            if (!change.rttMillis) {
                std::cerr << "ulvex-sim net: --rtt-ms takes milliseconds, e.g. 10.1,2.0,3.0\n";
                return 2;
            }
        } else if (option == "--mtu" && i + 1 < args.size()) {
            const auto mtu = platform::text::decimal<unsigned>(args[++i], 65535);
            if (!mtu || *mtu < 68) {
                std::cerr << "ulvex-sim net: --mtu takes 68 to 65535\n";
                return 2;
            }
            change.mtu = *mtu;
        } else {
            std::cerr << usage;
            return 2;
        }
    }
    nlohmann::json entry;
    if (auto done = net::changePingPath(*root, target, change, entry); !done) {
        std::cerr << "ulvex-sim net: " << done.error().message << "\n";
        return 1;
    }
    std::cout << entry.dump() << "\n";
    return 0;
}

const CommandRegistration command(
    "net",
    "net ROOT TARGET [--rtt-ms A,B] [--mtu N] [--silent]  the path one ping target answers on",
    netCommand);

}  // namespace
}  // namespace ulvex::sim
