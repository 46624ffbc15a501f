// Any bytes offered as a VPN identity (PKCS#12), opened with the seeds' passphrase and with none.
// Import never crashes; an identity's key and certificate carry the same application label;
// the key's keychain form is well-formed DER, one element with nothing after it.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "FuzzSupport.h"
#include "platform/security.h"
#include "trust/VPNIdentityKeychain.h"

namespace {

using namespace ulvex::platform::security;
namespace keychain = ulvex::trust::VPNIdentityKeychain;
using ulvex::fuzz::require;

// One DER element (tag, definite length, content) at the front of `bytes`; the content and
// what follows, or absent when the length is malformed or runs past the end.
std::optional<std::span<const std::uint8_t>> element(std::span<const std::uint8_t>& bytes) {
    if (bytes.size() < 2) return std::nullopt;
    std::size_t length = bytes[1];
    std::size_t header = 2;
    if (length & 0x80) {
        const std::size_t octets = length & 0x7F;
        if (octets == 0 || octets > 4 || bytes.size() < 2 + octets) return std::nullopt;
        length = 0;
        for (std::size_t i = 0; i < octets; ++i)
            length = (length << 8) | bytes[2 + i];
        header += octets;
    }
    if (bytes.size() - header < length) return std::nullopt;
    auto content = bytes.subspan(header, length);
    bytes = bytes.subspan(header + length);
    return content;
}

void checkIdentity(const keychain::Decoded& identity) {
    const auto hash = keychain::publicKeyHash(identity.certificate);
    const auto attributes = identity.privateKey.attributes();
    require(attributes.has_value() && attributes->keyClass == KeyClass::privateKey,
            "an identity's key is a private key");
    require(hash.has_value() && *hash == attributes->applicationLabel,
            "an identity's key and certificate carry the same label");
    if (const auto form = keychain::externalForm(identity.privateKey)) {
        auto rest = form->view();
        const auto content = element(rest);
        require(content.has_value() && rest.empty() && (*form)[0] == 0x30,
                "a keychain form is one DER sequence");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> blob(data, size);
    for (std::string_view passphrase : {"fuzz", ""}) {
        const auto imported = importPKCS12ToMemory(blob, passphrase);
        require(imported.has_value() == (statusOf(imported) == errSecSuccess),
                "a value exactly on success");
        const auto decoded = keychain::decode(blob, passphrase);
        if (const auto* identity = decoded ? &*decoded : nullptr) {
            require(statusOf(imported) == errSecSuccess,
                    "an identity comes from a successful import");
            checkIdentity(*identity);
        }
    }
    return 0;
}
