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
            if (isPEM(*certificate))
                return fail(exitUsage, options->file +
                                           " is a PEM certificate; the helper takes DER — convert "
                                           "it with: openssl x509 -in " +
                                           options->file + " -outform der -out " + options->file +
                                           ".der");
            const bool installing = options->action == "install";
            auto selector = installing ? protocol::Selector::installTrustedCA
                                       : protocol::Selector::removeTrustedCA;
            return report(context.call(selector, {client::Value(std::move(*certificate))}), context,
                          [installing](const client::List&) {
                              std::cout
                                  << (installing ? "trusted for IPsec\n" : "trust withdrawn\n");
                          });
        };
    });

}  // namespace
}  // namespace ulvex::ctl
