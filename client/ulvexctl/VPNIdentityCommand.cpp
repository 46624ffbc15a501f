// ulvexctl vpn-identity install|release FILE [--passphrase-file F]: a PKCS#12 identity into or
// out of the System keychain. The passphrase never comes from the command line: from the file,
// else asked for on the terminal without echo, else the first line of standard input.
#include <array>
#include <iostream>
#include <memory>

#include "Command.h"
#include "SecretInput.h"
#include "UserFile.h"
#include "platform/security_secret.h"

namespace ulvex::ctl {
namespace {

struct Options {
    std::string action;
    std::string file;
    std::optional<std::string> passphraseFile;
};

// The outcomes by their code: the name (JSON) and what it means (readable).
struct Outcome {
    std::string_view name;
    std::string_view text;
};
constexpr std::array<Outcome, 3> installOutcomes = {{
    {"alreadyInPlace", "VPN identity already in place — nothing changed"},
    {"installed", "VPN identity installed in the System keychain"},
    {"replaced", "VPN identity replaced — its key now admits the system's VPN programs"},
}};
constexpr std::array<Outcome, 3> releaseOutcomes = {{
    {"removed", "VPN identity removed from the System keychain"},
    {"notPresent", "VPN identity not in the System keychain — nothing to remove"},
    {"leftInPlace", "VPN identity left in place — something other than ULVEX uses it"},
}};

// The decode failure names the Security framework's status; a person needs what it means.
std::string failureOf(const std::string& file, const Reply& reply) {
    std::string message = reply.text("error").value_or("the helper gave no reason");
    static constexpr std::string_view decode = "the identity could not be decoded (";
    if (!message.starts_with(decode)) return message;
    const std::size_t close = message.find(')', decode.size());
    if (close == std::string::npos) return message;
    const std::string status = message.substr(decode.size(), close - decode.size());
    // The helper may say why after the status ("): an iteration count of ... is above ...").
    std::string meaning = "the helper could not read it";
    if (message.compare(close, 3, "): ") == 0 && message.size() > close + 3) {
        meaning = message.substr(close + 3);
    } else if (status == "-26275" || status == "-25257") {
        meaning = file + " is not a PKCS#12 identity, or it is damaged";
    }
    return "the identity could not be decoded: " + meaning + " (status " + status + ")";
}

const Outcome* outcomeOf(const std::array<Outcome, 3>& outcomes, const Reply& reply) {
    auto code = reply.integer("outcome");
    if (!code || *code < 0 || *code >= static_cast<std::int64_t>(outcomes.size())) return nullptr;
    return &outcomes[static_cast<std::size_t>(*code)];
}

const CommandRegistration vpnIdentity(
    "vpn-identity", "install or release a VPN identity (PKCS#12) in the System keychain",
    [](Subcommand& app) -> Runner {
        auto options = std::make_shared<Options>();
        app.addOption("ACTION", options->action, "install or release")
            .required()
            .oneOf({"install", "release"});
        app.addOption("FILE", options->file, "the identity, PKCS#12 (- for standard input)")
            .required()
            .file();
        app.addOption("--passphrase-file", options->passphraseFile,
                      "a file whose first line is the passphrase (- for standard input)")
            .file();
        app.footer(
            "Without --passphrase-file the passphrase is asked for on a terminal (not shown) or "
            "read from the first line of standard input. FILE or --passphrase-file may be - "
            "(standard input), not both.\n"
            "Example:\n  ulvexctl vpn-identity install vpn.p12\n"
            "  printf '%s\\n' \"$PASSPHRASE\" | ulvexctl vpn-identity install vpn.p12 "
            "--passphrase-file -");
        return [options](const Context& context) {
            if (client::isStandardInput(options->file) &&
                (!options->passphraseFile || client::isStandardInput(*options->passphraseFile)))
                return fail(exitUsage,
                            "the identity comes from standard input, so the passphrase cannot: "
                            "give it with --passphrase-file FILE");
            auto identity = readFileBytes(options->file, client::userFileLimit);
            if (!identity) return exitUsage;
            auto secret = readSecret(options->passphraseFile, "Passphrase: ", "passphrase");
            if (!secret) return exitUsage;
            bool installing = options->action == "install";
            auto selector = installing ? protocol::Selector::installVPNIdentity
                                       : protocol::Selector::releaseVPNIdentity;
            auto outcome = context.call(
                selector, {client::Value(std::move(*identity)), client::Value(*secret)});
            platform::security::cleanse(*secret);
            const auto& outcomes = installing ? installOutcomes : releaseOutcomes;
            return report(
                outcome, context,
                Presentation{
                    [&outcomes](const Reply& reply) {
                        const auto* known = outcomeOf(outcomes, reply);
                        std::cout << (known ? known->text
                                            : "done (an outcome this client "
                                              "does not know)")
                                  << "\n";
                    },
                    [file = options->file](const Reply& reply) { return failureOf(file, reply); },
                    [&outcomes](ShownReply& shown, Fields&) {
                        // The outcome's name; -1 (a failure) is none.
                        const auto* known = outcomeOf(outcomes, shown);
                        shown.set("outcome", known ? client::Value(std::string(known->name))
                                                   : client::Value());
                    }});
        };
    });

}  // namespace
}  // namespace ulvex::ctl
