// The protocol methods of VPN identities in the System keychain.
#include "service/HelperService.h"
#include "service/ReplyOutcome.h"
#include "service/UlvexHelperConstants.h"
#include "trust/FileKeychain.h"
#include "trust/VPNIdentityKeychain.h"

namespace ulvex {
namespace {

namespace constants = UlvexHelperConstants;

struct Lines {
    platform::log::Format<> rejected;
    platform::log::Format<std::string_view> succeeded;
    platform::log::Format<std::string> failed;
};

std::vector<std::string> signers() {
    return {constants::vpnIdentitySigners.begin(), constants::vpnIdentitySigners.end()};
}

using IntegerOutcome = service::Outcome<std::int64_t, std::optional<std::string>>;

template <typename Operation>
IntegerOutcome identityOutcome(HelperService::Data& pkcs12, std::string& passphrase,
                               const Lines& lines, Operation operation) {
    if (pkcs12.empty() ||
        pkcs12.size() > static_cast<std::size_t>(constants::maxVPNIdentityBytes) ||
        passphrase.size() > static_cast<std::size_t>(constants::maxVPNIdentityPassphraseBytes)) {
        platform::security::cleanse(passphrase);
        platform::security::cleanse(pkcs12);
        return IntegerOutcome({service::LogLine::error(lines.rejected)}, -1,
                              "Identity or passphrase outside the accepted size");
    }
    FileKeychain keychain;
    auto result = operation(pkcs12, passphrase, constants::systemKeychainPath, signers(), keychain);
    platform::security::cleanse(passphrase);
    platform::security::cleanse(pkcs12);
    if (!result) {
        return IntegerOutcome({service::LogLine::error(lines.failed, result.error().message)}, -1,
                              result.error().message);
    }
    auto outcome = *result;
    return IntegerOutcome(
        {service::LogLine::notice(lines.succeeded, trust::VPNIdentityKeychain::caseName(outcome))},
        static_cast<std::int64_t>(outcome), std::nullopt);
}

template <typename Operation>
void runIdentityRequest(const HelperService& service, HelperService::Data& pkcs12,
                        std::string& passphrase, const Lines& lines, Operation operation,
                        const HelperService::IntegerReply& reply) {
    identityOutcome(pkcs12, passphrase, lines, operation).report(service.log, reply);
}

}  // namespace

void HelperService::installVPNIdentity(Data pkcs12, std::string passphrase, IntegerReply reply) {
    runIdentityRequest(*this, pkcs12, passphrase,
                       {"installVPNIdentity: rejected input outside the size bounds",
                        "installVPNIdentity: %{public}s", "installVPNIdentity failed: %{public}s"},
                       trust::VPNIdentityKeychain::install, reply);
}

void HelperService::releaseVPNIdentity(Data pkcs12, std::string passphrase, IntegerReply reply) {
    runIdentityRequest(*this, pkcs12, passphrase,
                       {"releaseVPNIdentity: rejected input outside the size bounds",
                        "releaseVPNIdentity: %{public}s", "releaseVPNIdentity failed: %{public}s"},
                       trust::VPNIdentityKeychain::release, reply);
}

}  // namespace ulvex
