// ulvexctl vpn-identity install|release FILE [--passphrase-file F]: a PKCS#12 identity into or
// out of the System keychain. The passphrase never comes from the command line: from the file,
// else asked for on the terminal without echo, else the first line of standard input.
#include <array>
#include <iostream>
#include <memory>

#include "Command.h"
#include "SecretInput.h"
#include "platform/security.h"

namespace ulvex::ctl {
namespace {

struct Options {
    std::string action;
    std::string file;
    std::optional<std::string> passphraseFile;
};

constexpr std::array<std::string_view, 3> installOutcomes = {"alreadyInPlace", "installed",
                                                             "replaced"};
constexpr std::array<std::string_view, 3> releaseOutcomes = {"removed", "notPresent",
                                                             "leftInPlace"};

const CommandRegistration vpnIdentity(
    "vpn-identity", "install or release a VPN identity (PKCS#12) in the System keychain",
    [](Subcommand& app) -> Runner {
        auto options = std::make_shared<Options>();
        app.addOption("ACTION", options->action, "install or release")
            .required()
            .oneOf({"install", "release"});
        app.addOption("FILE", options->file, "the identity, PKCS#12").required();
        app.addOption("--passphrase-file", options->passphraseFile,
                      "a file whose first line is the passphrase");
        return [options](const Context& context) {
            auto identity = readFileBytes(options->file);
            if (!identity) return exitUsage;
            auto secret = readSecret(options->passphraseFile, "Passphrase: ");
            if (!secret) return exitUsage;
            bool installing = options->action == "install";
            auto selector = installing ? protocol::Selector::installVPNIdentity
                                       : protocol::Selector::releaseVPNIdentity;
            auto outcome = context.call(
                selector, {client::Value(std::move(*identity)), client::Value(*secret)});
            platform::security::cleanse(*secret);
            const auto& names = installing ? installOutcomes : releaseOutcomes;
            return report(outcome, context, [&names](const client::List& values) {
                const auto* code = values.empty() ? nullptr : values[0].get<std::int64_t>();
                if (code != nullptr && *code >= 0 &&
                    *code < static_cast<std::int64_t>(names.size())) {
                    std::cout << names[static_cast<std::size_t>(*code)] << "\n";
                } else {
                    std::cout << textAt(values, 1).value_or("failed") << "\n";
                }
            });
        };
    });

}  // namespace
}  // namespace ulvex::ctl
