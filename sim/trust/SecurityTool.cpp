// /usr/bin/security of the simulated Mac: add-trusted-cert and remove-trusted-cert on the trust
// settings of the admin domain, kept in the "trust" record keyed by the certificate's SHA-1
// fingerprint (as the system keys its admin trust settings). Since macOS 11 a change of trust
// settings needs an administrator to confirm it, and nobody is ever at the screen: root is let
// through only in the admin domain and only while System Integrity Protection is off
// (`ulvex-sim sip ROOT off`); with it on, as on a stock Mac, both commands fail with the
// authorization error, exit 1.
#include <iostream>
#include <set>

#include "core/MacSettings.h"
#include "core/Registry.h"
#include "core/State.h"
#include "platform/fs.h"
#include "platform/security.h"
#include "platform/text.h"

namespace ulvex::sim::trust {
namespace {

using nlohmann::json;
namespace security = platform::security;

constexpr const char* facility = "trust";

const std::set<std::string> resultTypes{"trustRoot", "trustAsRoot", "deny", "unspecified"};
const std::set<std::string> policies{
    "ssl", "smime",       "codeSign", "IPSec",        "basic",        "swUpdate",    "pkgSign",
    "eap", "macappstore", "appleID",  "timestamping", "pkinitClient", "pkinitServer"};

constexpr const char* usageText =
    "usage: security add-trusted-cert [-d] [-r resultType] [-p policy]... [-k keychain] "
    "certFile\n"
    "       security remove-trusted-cert [-d] certFile\n";

struct Request {
    bool admin = false;
    std::string resultType = "trustRoot";
    std::vector<std::string> policies;
    std::optional<std::string> keychain;
    std::string file;
};

// getopt-style: options first, then exactly one certificate file. Returns a usage message.
[[nodiscard]] Expected<void> parse(const std::vector<std::string>& args, bool adding,
                                   Request& request) {
    std::size_t i = 1;
    for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-'; ++i) {
        const std::string& option = args[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        if (option == "-d") {
            request.admin = true;
        } else if (adding && option == "-r") {
            auto type = value();
            if (!type || resultTypes.count(*type) == 0) return fail("unknown resultType");
            request.resultType = *type;
        } else if (adding && option == "-p") {
            auto policy = value();
            if (!policy || policies.count(*policy) == 0) return fail("unknown policy");
            request.policies.push_back(*policy);
        } else if (adding && option == "-k") {
            request.keychain = value();
            if (!request.keychain) return fail("-k needs a keychain");
        } else {
            return fail("unknown option " + option);
        }
    }
    if (i + 1 != args.size()) return fail("one certificate file expected");
    request.file = args[i];
    return {};
}

std::optional<security::Certificate> readCertificate(const std::string& file) {
    auto contents = platform::fs::readFile(file);
    if (!contents) {
        std::cerr << "Error reading file " << file << "\n";
        return std::nullopt;
    }
    auto certificate = security::Certificate::createWithData(
        {reinterpret_cast<const std::uint8_t*>(contents->data()), contents->size()});
    if (!certificate) {
        std::cerr << "SecCertificateCreateFromData: Unknown format in import.\n";
        return std::nullopt;
    }
    return certificate;
}

// cssmPerror's line for errAuthorizationInteractionNotAllowed.
int interactionNeeded(const char* call) {
    std::cerr << call << ": The authorization was denied since no user interaction was possible.\n";
    return 1;
}

// Root may change trust settings unattended only in the admin domain with the protection off.
bool rootMayChange(const ToolCall& call, const Request& request) {
    return request.admin && !integrityProtectionOn(call.root);
}

int addTrustedCert(const ToolCall& call, const Request& request,
                   const security::Certificate& certificate) {
    if (!rootMayChange(call, request)) return interactionNeeded("SecTrustSettingsSetTrustSettings");
    json settings = json::array();
    if (request.policies.empty()) settings.push_back({{"result", request.resultType}});
    for (const auto& policy : request.policies)
        settings.push_back({{"policy", policy}, {"result", request.resultType}});
    security::Bytes der = certificate.data();
    std::string fingerprint =
        platform::text::hex(security::sha1Digest(der), platform::text::HexCase::upper);
    auto recorded = updateState(call.root, facility, [&](json& record) {
        if (!record.is_object()) record = json::object();
        record["admin"][fingerprint] = {{"subject", certificate.subjectSummary()},
                                        {"certificate", platform::text::hex(der)},
                                        {"trustSettings", settings}};
    });
    if (!recorded) {
        std::cerr << "SecTrustSettingsSetTrustSettings: " << recorded.error().message << "\n";
        return 1;
    }
    return 0;
}

int removeTrustedCert(const ToolCall& call, const Request& request,
                      const security::Certificate& certificate) {
    std::string fingerprint = platform::text::hex(security::sha1Digest(certificate.data()),
                                                  platform::text::HexCase::upper);
    bool found = false;
    if (request.admin && integrityProtectionOn(call.root)) {
        auto record = readState(call.root, facility);
        bool known = record.is_object() && record["admin"].is_object() &&
                     record["admin"].contains(fingerprint);
        if (known) return interactionNeeded("SecTrustSettingsRemoveTrustSettings");
    }
    auto removed = updateState(call.root, facility, [&](json& record) {
        if (!request.admin || !record.is_object() || !record.contains("admin")) return;
        found = record["admin"].erase(fingerprint) != 0;
    });
    if (!removed) {
        std::cerr << "SecTrustSettingsRemoveTrustSettings: " << removed.error().message << "\n";
        return 1;
    }
    if (!found) {
        std::cerr << "SecTrustSettingsRemoveTrustSettings: The specified item could not be found "
                     "in the keychain.\n";
        return 1;
    }
    return 0;
}

int securityTool(const ToolCall& call) {
    if (call.args.empty() ||
        (call.args[0] != "add-trusted-cert" && call.args[0] != "remove-trusted-cert")) {
        std::cerr << usageText;
        return 2;
    }
    bool adding = call.args[0] == "add-trusted-cert";
    Request request;
    if (auto parsed = parse(call.args, adding, request); !parsed) {
        std::cerr << call.args[0] << ": " << parsed.error().message << "\n" << usageText;
        return 2;
    }
    auto certificate = readCertificate(request.file);
    if (!certificate) return 1;
    return adding ? addTrustedCert(call, request, *certificate)
                  : removeTrustedCert(call, request, *certificate);
}

const ToolRegistration tool("/usr/bin/security", securityTool);

}  // namespace
}  // namespace ulvex::sim::trust
