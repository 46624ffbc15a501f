#include "platform/codesign_peer.h"

namespace ulvex::platform::codesign {

// First version: refuses everyone until the verification lands.
PeerVerification verifyPeer(pid_t, int, std::string_view) {
    return PeerRefusal{PeerRefusal::Kind::unreadableProcess, std::nullopt,
                       "peer verification not available yet"};
}

std::optional<ImageIdentity> currentImage(pid_t, int) {
    return std::nullopt;
}

void resetPeerCache() {}

}  // namespace ulvex::platform::codesign
