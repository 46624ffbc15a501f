// ulvexctl wifi add SERVICE SSID SECURITY [--password-file F]
//
// The password never comes from the command line: it is the first line of --password-file, or
// asked for without echo on a terminal, or the first line of standard input.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Command.h"
#include "ReplyPrinters.h"
#include "SecretInput.h"

namespace ulvex::ctl {
namespace {

struct Options {
    std::string service, ssid, security;
    std::optional<std::string> passwordFile;
};

// A WPA passphrase of the personal modes: 8 to 63 printable ASCII characters, or the key itself
// as 64 hex digits.
bool isPersonalWPA(const std::string& type) {
    return type == "WPA" || type == "WPA2" || type == "WPA/WPA2 Personal" ||
           type == "WPA3 Personal";
}
constexpr std::size_t maxSSIDBytes = 32;

// Why `password` is no WPA passphrase, or empty.
std::string passphraseFault(const std::string& password) {
    const bool hexKey = password.size() == 64 &&
                        password.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    if (hexKey) return {};
    for (unsigned char c : password)
        if (c < 0x20 || c > 0x7e)
            return "holds a character other than printable ASCII (a tab, a control character or "
                   "a non-ASCII letter)";
    if (password.size() < 8 || password.size() > 63)
        return "is " + std::to_string(password.size()) + " characters long";
    return {};
}

const CommandRegistration add(
    "wifi add", "add a preferred Wi-Fi network, first in the list", [](Subcommand& app) -> Runner {
        auto o = std::make_shared<Options>();
        app.addOption("service", o->service, "the Wi-Fi service, e.g. Wi-Fi").required();
        app.addOption("ssid", o->ssid, "the network's name (1 to 32 bytes)").required();
        app.addOption("security", o->security, "the security type")
            .required()
            .oneOf(protocol::wifiSecurityTypes());
        app.addOption("--password-file", o->passwordFile,
                      "a file whose first line is the password (- for standard input)")
            .file();
        app.footer(
            "Without --password-file the password is asked for on a terminal (not shown) or read "
            "from the first line of standard input; an OPEN network needs none, every other "
            "type one (WPA personal types: 8 to 63 printable ASCII characters, or 64 hex "
            "digits). --password-file - reads standard input.\n"
            "Example:\n  ulvexctl wifi add Wi-Fi \"Harbour View 5G\" \"WPA/WPA2 Personal\" "
            "--password-file ~/.wifi-password");
        return [o](const Context& context) {
            if (o->ssid.empty() || o->ssid.size() > maxSSIDBytes)
                return fail(exitUsage, "the SSID must be 1 to 32 bytes, not " +
                                           std::to_string(o->ssid.size()));
            // An open network has no password to ask for.
            std::optional<std::string> secret = std::string();
            if (o->security != "OPEN" || o->passwordFile)
                secret = readSecret(o->passwordFile, "Password for " + o->ssid + ": ", "password");
            if (!secret) return exitUsage;
            if (o->security == "OPEN" && !secret->empty())
                return fail(exitUsage, "an OPEN network takes no password");
            if (o->security != "OPEN" && secret->empty())
                return fail(exitUsage, o->security + " needs a password");
            if (isPersonalWPA(o->security))
                if (auto fault = passphraseFault(*secret); !fault.empty())
                    return fail(exitUsage, "a " + o->security +
                                               " password is 8 to 63 printable ASCII characters "
                                               "or 64 hex digits; this one " +
                                               fault);
            return report(context.call(protocol::Selector::addPreferredWiFiNetwork,
                                       {o->service, o->ssid, o->security, *secret}),
                          context,
                          printDone("Wi-Fi network " + o->ssid + ": added, first in the list"));
        };
    });

}  // namespace
}  // namespace ulvex::ctl
