// ulvexctl wifi add SERVICE SSID SECURITY [--password-file F]
//
// The password never comes from the command line, where any process listing shows it: it is
// read from --password-file, asked for without echo on a terminal, or taken from the first line
// of standard input otherwise. An open network needs none.
#include <iostream>
#include <memory>

#include "Command.h"
#include "ReplyPrinters.h"
#include "platform/terminal.h"
#include "platform/user_files.h"

namespace ulvex::ctl {
namespace {

// Far beyond any Wi-Fi password; a larger file is surely the wrong one.
constexpr std::size_t passwordFileLimit = 1024;

struct Options {
    std::string service, ssid, security, passwordFile;
};

std::string withoutLineEnd(std::string line) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// The password, or absent after the reason was printed.
std::optional<std::string> password(const Options& o) {
    if (!o.passwordFile.empty()) {
        auto file = platform::user_files::read(o.passwordFile, passwordFileLimit);
        if (file.error) {
            std::cerr << "ulvexctl: cannot read the password file " << o.passwordFile << ": "
                      << *file.error << "\n";
            return std::nullopt;
        }
        return withoutLineEnd(std::move(file.bytes));
    }
    if (o.security == "OPEN") return std::string();
    if (platform::terminal::standardInputIsTerminal()) {
        auto line =
            platform::terminal::readHiddenLine("Password for " + o.ssid + " (empty for none): ");
        if (!line) std::cerr << "ulvexctl: no password was entered\n";
        return line;
    }
    std::string line;
    std::getline(std::cin, line);
    return withoutLineEnd(std::move(line));
}

const CommandRegistration add(
    "wifi add", "add a preferred Wi-Fi network, first in the list", [](CLI::App& app) -> Runner {
        auto o = std::make_shared<Options>();
        app.add_option("service", o->service, "the Wi-Fi service, e.g. Wi-Fi")->required();
        app.add_option("ssid", o->ssid, "the network's name")->required();
        app.add_option("security", o->security,
                       "OPEN, WEP, WPA, WPA2, WPAE, WPA2E, \"WPA/WPA2 Personal\", \"WPA/WPA2 "
                       "Enterprise\", \"WPA3 Personal\", \"WPA3 Enterprise\" or 8021XWEP")
            ->required();
        app.add_option("--password-file", o->passwordFile,
                       "read the password from this file (a line end at its end is dropped)");
        app.footer(
            "Without --password-file the password is asked for on a terminal (not shown) or read "
            "from the first line of standard input.\n"
            "Example:\n  ulvexctl wifi add Wi-Fi \"Harbour View 5G\" \"WPA2 Personal\" "
            "--password-file ~/.wifi-password");
        return [o](const Context& context) {
            auto secret = password(*o);
            if (!secret) return exitUsage;
            return report(context.call(protocol::Selector::addPreferredWiFiNetwork,
                                       {o->service, o->ssid, o->security, *secret}),
                          context, printSuccessOrFailure);
        };
    });

}  // namespace
}  // namespace ulvex::ctl
