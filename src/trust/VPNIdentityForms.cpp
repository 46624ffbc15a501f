// The key forms the keychain imports, built from the forms the framework exports.
#include <array>
#include <cstring>
#include <initializer_list>

#include "trust/VPNIdentityKeychain.h"

namespace ulvex::trust::VPNIdentityKeychain {
namespace {

constexpr std::array<std::uint8_t, 8> p256 = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr std::array<std::uint8_t, 5> p384 = {0x2B, 0x81, 0x04, 0x00, 0x22};
constexpr std::array<std::uint8_t, 5> p521 = {0x2B, 0x81, 0x04, 0x00, 0x23};

std::optional<std::span<const std::uint8_t>> curveIdentifier(std::size_t n) {
    switch (n) {
        case 32:
            return std::span<const std::uint8_t>(p256);
        case 48:
            return std::span<const std::uint8_t>(p384);
        case 66:
            return std::span<const std::uint8_t>(p521);
        default:
            return std::nullopt;
    }
}

security::SecretBytes concatenated(std::initializer_list<const security::SecretBytes*> parts) {
    std::size_t size = 0;
    for (const auto* part : parts)
        size += part->size();
    security::SecretBytes joined(size);
    std::size_t at = 0;
    for (const auto* part : parts) {
        if (!part->empty()) std::memcpy(joined.data() + at, part->data(), part->size());
        at += part->size();
    }
    return joined;
}

}  // namespace

security::SecretBytes der(std::uint8_t tag, std::span<const std::uint8_t> content) {
    std::uint8_t header[6] = {tag};
    std::size_t headerSize = 1;
    std::size_t length = content.size();
    if (length < 128) {
        header[headerSize++] = static_cast<std::uint8_t>(length);
    } else {
        std::size_t octets = 0;
        for (std::size_t rest = length; rest != 0; rest >>= 8)
            ++octets;
        header[headerSize++] = static_cast<std::uint8_t>(0x80 | octets);
        for (std::size_t i = octets; i > 0; --i)
            header[headerSize++] = static_cast<std::uint8_t>(length >> (8 * (i - 1)));
    }
    security::SecretBytes element(headerSize + length);
    std::memcpy(element.data(), header, headerSize);
    if (length != 0) std::memcpy(element.data() + headerSize, content.data(), length);
    return element;
}

std::optional<security::SecretBytes> sec1ECPrivateKey(std::span<const std::uint8_t> x963) {
    if (x963.size() < 2 || x963[0] != 0x04 || (x963.size() - 1) % 3 != 0) return std::nullopt;
    std::size_t n = (x963.size() - 1) / 3;
    auto curve = curveIdentifier(n);
    if (!curve) return std::nullopt;
    auto publicPoint = x963.subspan(0, 1 + 2 * n);
    auto privateScalar = x963.subspan(1 + 2 * n);

    const std::uint8_t one[] = {0x01};
    security::SecretBytes version = der(0x02, one);
    security::SecretBytes scalar = der(0x04, privateScalar);
    security::SecretBytes parameters = der(0xA0, der(0x06, *curve).view());
    security::SecretBytes bits(1 + publicPoint.size());  // no unused bits
    std::memcpy(bits.data() + 1, publicPoint.data(), publicPoint.size());
    security::SecretBytes publicKey = der(0xA1, der(0x03, bits.view()).view());
    return der(0x30, concatenated({&version, &scalar, &parameters, &publicKey}).view());
}

std::optional<security::SecretBytes> externalForm(const security::Key& key) {
    auto exported = key.externalRepresentation();
    if (!exported) return std::nullopt;
    auto attributes = key.attributes();
    if (!attributes) return std::nullopt;
    switch (attributes->keyType) {
        case security::KeyType::rsa:
            return exported;
        case security::KeyType::ecSECPrimeRandom:
            return sec1ECPrivateKey(exported->view());
        case security::KeyType::other:
            break;
    }
    return std::nullopt;
}

}  // namespace ulvex::trust::VPNIdentityKeychain
