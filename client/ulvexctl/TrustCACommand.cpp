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

const CommandRegistration trustCA(
    "trust-ca", "trust a CA certificate (DER) for IPsec, or withdraw that trust",
    [](Subcommand& app) -> Runner {
        auto options = std::make_shared<Options>();
        app.addOption("ACTION", options->action, "install or remove")
            .required()
            .oneOf({"install", "remove"});
        app.addOption("FILE", options->file, "the certificate, DER").required();
        return [options](const Context& context) {
            auto certificate = readFileBytes(options->file);
            if (!certificate) return exitUsage;
            auto selector = options->action == "install" ? protocol::Selector::installTrustedCA
                                                         : protocol::Selector::removeTrustedCA;
            return report(context.call(selector, {client::Value(std::move(*certificate))}), context,
                          [](const client::List& values) {
                              if (flagAt(values, 0)) {
                                  std::cout << "OK\n";
                              } else {
                                  std::cout << textAt(values, 1).value_or("failed") << "\n";
                              }
                          });
        };
    });

}  // namespace
}  // namespace ulvex::ctl
