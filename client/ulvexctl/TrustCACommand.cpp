// ulvexctl trust-ca install|remove FILE: trusts a CA certificate (DER) system-wide for IPsec,
// or withdraws that trust. A current Mac lets that happen only with an administrator's
// confirmation; the refusal says so and what to do instead.
#include <iostream>
#include <memory>

#include "Command.h"

namespace ulvex::ctl {
namespace {

struct Options {
    std::string action;
    std::string file;
};

// The security tool's words when the system wants an administrator to confirm the change.
constexpr std::string_view interactionNeeded = "no user interaction was possible";

// What that refusal means, and what a person can do instead.
std::string explained(const std::string& message, bool installing, const std::string& file) {
    if (message.find(interactionNeeded) == std::string::npos) return message;
    return message +
           "\nmacOS 11 and later let no background service change the system-wide trust "
           "settings: an administrator has to confirm each change in person. An administrator "
           "can run in Terminal (it asks for confirmation)\n  sudo security " +
           (installing ? "add-trusted-cert -d -r trustRoot -p IPSec " : "remove-trusted-cert -d ") +
           file + "\nor the Mac can be given a configuration profile that carries the certificate.";
}

bool isPEM(const client::Bytes& bytes) {
    static constexpr std::string_view begin = "-----BEGIN";
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto first = text.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && text.substr(first).starts_with(begin);
}

bool isPEMPrivateKey(const client::Bytes& bytes) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return isPEM(bytes) && text.find("PRIVATE KEY-----") != std::string_view::npos;
}

// A removal of trust the certificate never carried: said as vpn-identity release says it.
bool carriedNoTrust(const std::string& message) {
    return message.find("SecTrustSettingsRemoveTrustSettings") != std::string::npos &&
           message.find("could not be found") != std::string::npos;
}

const CommandRegistration trustCA(
    "trust-ca", "trust a CA certificate (DER) for IPsec, or withdraw that trust",
    [](Subcommand& app) -> Runner {
        auto options = std::make_shared<Options>();
        app.addOption("ACTION", options->action, "install or remove")
            .required()
            .oneOf({"install", "remove"});
        app.addOption("FILE", options->file, "the certificate, DER (- for standard input)")
            .required()
            .file();
        app.footer(
            "A PEM certificate (-----BEGIN CERTIFICATE-----) converts to DER with\n"
            "  openssl x509 -in ca.pem -outform der -out ca.der\n"
            "Example:\n  ulvexctl trust-ca install ca.der");
        return [options](const Context& context) {
            auto certificate = readFileBytes(options->file, client::userFileLimit);
            if (!certificate) return exitUsage;
            if (isPEMPrivateKey(*certificate))
                return fail(exitUsage, options->file +
                                           " is a PEM private key, not a certificate: trust-ca "
                                           "takes the CA's certificate, DER");
            if (isPEM(*certificate))
                return fail(exitUsage, options->file +
                                           " is a PEM certificate; the helper takes DER — convert "
                                           "it with: openssl x509 -in " +
                                           options->file + " -outform der -out " + options->file +
                                           ".der");
            const bool installing = options->action == "install";
            auto selector = installing ? protocol::Selector::installTrustedCA
                                       : protocol::Selector::removeTrustedCA;
            Presentation presentation;
            presentation.readable = [installing](const Reply&) {
                std::cout << (installing ? "CA certificate: trusted for IPsec\n"
                                         : "CA certificate: trust withdrawn\n");
            };
            presentation.failure = [installing, file = options->file](const Reply& reply) {
                auto message = reply.text("message");
                if (!message) return std::string("the helper gave no reason");
                if (!installing && carriedNoTrust(*message))
                    return std::string("CA certificate not trusted — nothing to withdraw");
                return explained(*message, installing, file);
            };
            return report(context.call(selector, {client::Value(std::move(*certificate))}), context,
                          presentation);
        };
    });

}  // namespace
}  // namespace ulvex::ctl
