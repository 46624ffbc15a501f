#include "platform/encoding.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

namespace ulvex::platform::encoding {

std::string base64(const Bytes& bytes) {
    std::string out;
    // EVP_EncodeBlock takes an int length: encode in whole groups of three bytes.
    constexpr std::size_t chunk = 3 * 1024 * 1024;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        const std::size_t n = std::min(chunk, bytes.size() - at);
        std::string block(4 * ((n + 2) / 3) + 1, '\0');
        int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(block.data()),
                                      bytes.data() + at, static_cast<int>(n));
        block.resize(static_cast<std::size_t>(written));
        out += block;
    }
    return out;
}

std::string hex(const Bytes& bytes) {
    if (bytes.empty()) return {};
    std::string out(2 * bytes.size() + 1, '\0');
    std::size_t length = 0;
    if (OPENSSL_buf2hexstr_ex(out.data(), out.size(), &length, bytes.data(), bytes.size(), '\0') !=
        1)
        return {};
    out.resize(length > 0 ? length - 1 : 0);  // the count includes the terminating NUL
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::optional<Bytes> fromHex(std::string_view digits) {
    if (digits.size() % 2 != 0) return std::nullopt;
    for (char c : digits)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    Bytes bytes(digits.size() / 2);
    if (bytes.empty()) return bytes;
    std::string text(digits);  // NUL-terminated for the library
    std::size_t length = 0;
    if (OPENSSL_hexstr2buf_ex(bytes.data(), bytes.size(), &length, text.c_str(), '\0') != 1)
        return std::nullopt;
    bytes.resize(length);
    return bytes;
}

}  // namespace ulvex::platform::encoding
