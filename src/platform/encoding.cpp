#include "platform/encoding.h"

#include <openssl/evp.h>

#include <algorithm>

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

}  // namespace ulvex::platform::encoding
