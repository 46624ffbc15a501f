// ulvexctl trust-ca install|remove FILE: trusts a CA certificate (DER) system-wide for IPsec,
// or withdraws that trust.
#include <iostream>
#include <memory>

#include "Command.h"

namespace ulvex::ctl {
namespace {

struct Options {
    std::string action;
    std::string file;
};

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
std::string removalFailure(const client::List& values) {
    std::string message = textAt(values, 1).value_or("the helper gave no reason");
    if (message.find("SecTrustSettingsRemoveTrustSettings") != std::string::npos &&
        message.find("could not be found") != std::string::npos)
        return "CA certificate not trusted — nothing to withdraw";
    return message;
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
            return report(
                context.call(selector, {client::Value(std::move(*certificate))}), context,
                Presentation{[installing](const client::List&) {
                                 std::cout << (installing ? "CA certificate: trusted for IPsec\n"
                                                          : "CA certificate: trust withdrawn\n");
                             },
                             installing ? Presentation{}.failure : removalFailure, nullptr});
        };
    });

}  // namespace
}  // namespace ulvex::ctl
