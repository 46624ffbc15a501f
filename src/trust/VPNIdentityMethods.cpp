// The protocol methods of VPN identities in the System keychain.
#include "service/HelperService.h"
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

template <typename Operation>
void runIdentityRequest(const HelperService& service, HelperService::Data& pkcs12,
                        std::string& passphrase, const Lines& lines, Operation operation,
                        const HelperService::IntegerReply& reply) {
    if (pkcs12.empty() ||
        pkcs12.size() > static_cast<std::size_t>(constants::maxVPNIdentityBytes) ||
        passphrase.size() > static_cast<std::size_t>(constants::maxVPNIdentityPassphraseBytes)) {
        platform::security::cleanse(passphrase);
        platform::security::cleanse(pkcs12);
        service.log.error(lines.rejected);
        reply(-1, "Identity or passphrase outside the accepted size");
        return;
    }
    FileKeychain keychain;
    auto result = operation(pkcs12, passphrase, constants::systemKeychainPath, signers(), keychain);
    platform::security::cleanse(passphrase);
    platform::security::cleanse(pkcs12);
    if (!result) {
        service.log.error(lines.failed, result.error().message);
        reply(-1, result.error().message);
        return;
    }
    auto outcome = *result;
    service.log.notice(lines.succeeded, trust::VPNIdentityKeychain::caseName(outcome));
    reply(static_cast<std::int64_t>(outcome), std::nullopt);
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
