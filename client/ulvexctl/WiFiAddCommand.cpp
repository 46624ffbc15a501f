// ulvexctl wifi add SERVICE SSID SECURITY [--password-file F]
//
// The password never comes from the command line: it is the first line of --password-file, or
// asked for without echo on a terminal, or the first line of standard input.
#include <memory>
#include <optional>

#include "Command.h"
#include "ReplyPrinters.h"
#include "SecretInput.h"

namespace ulvex::ctl {
namespace {

struct Options {
    std::string service, ssid, security;
    std::optional<std::string> passwordFile;
};

const CommandRegistration add(
    "wifi add", "add a preferred Wi-Fi network, first in the list", [](Subcommand& app) -> Runner {
        auto o = std::make_shared<Options>();
        app.addOption("service", o->service, "the Wi-Fi service, e.g. Wi-Fi").required();
        app.addOption("ssid", o->ssid, "the network's name").required();
        app.addOption("security", o->security,
                      "OPEN, WEP, WPA, WPA2, WPAE, WPA2E, \"WPA/WPA2 Personal\", \"WPA/WPA2 "
                      "Enterprise\", \"WPA3 Personal\", \"WPA3 Enterprise\" or 8021XWEP")
            .required();
        app.addOption("--password-file", o->passwordFile,
                      "a file whose first line is the password");
        app.footer(
            "Without --password-file the password is asked for on a terminal (not shown) or read "
            "from the first line of standard input; an OPEN network needs none.\n"
            "Example:\n  ulvexctl wifi add Wi-Fi \"Harbour View 5G\" \"WPA2 Personal\" "
            "--password-file ~/.wifi-password");
        return [o](const Context& context) {
            // An open network has no password to ask for.
            std::optional<std::string> secret = std::string();
            if (o->security != "OPEN" || o->passwordFile)
                secret = readSecret(o->passwordFile, "Password for " + o->ssid + ": ");
            if (!secret) return exitUsage;
            return report(context.call(protocol::Selector::addPreferredWiFiNetwork,
                                       {o->service, o->ssid, o->security, *secret}),
                          context, printSuccessOrFailure);
        };
    });

}  // namespace
}  // namespace ulvex::ctl
