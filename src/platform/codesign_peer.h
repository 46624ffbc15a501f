#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/codesign_requirement.h"
#include "platform/codesign_signature.h"

// Admission of a peer process: its current executable (opened through /proc/PID/exe while its
// pidfd proves the process is still the one that connected) must carry a valid signature that
// satisfies the requirement, and the process must run without the hardened-runtime stand-in's
// forbidden conditions (LD_PRELOAD, LD_AUDIT or LD_LIBRARY_PATH in its environment, a tracer).
//
// Left open: a correctly signed client that itself execs untrusted code while leaking its
// connection descriptor. The image check at every message catches an exec of another file.
namespace ulvex::platform::codesign {

// The file behind /proc/PID/exe.
struct ImageIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const ImageIdentity&, const ImageIdentity&) = default;
};

struct VerifiedPeer {
    SigningInformation signing;
    ImageIdentity image;  // compare with currentImage() at every message
};

struct PeerRefusal {
    enum class Kind {
        processGone,        // pidfd dead, or it does not name pid
        unreadableProcess,  // /proc entries of the process could not be read
        hardenedRuntime,    // a loader variable in its environment
        traced,
        signature,    // see signatureRefusal
        requirement,  // signed, but the requirement does not hold (or does not parse)
    };
    Kind kind;
    std::optional<SignatureRefusal> signatureRefusal;
    std::string reason;  // for the log; never key material or the manifest's hash
};

using PeerVerification = std::variant<VerifiedPeer, PeerRefusal>;

// Verifies the process `pid`, held by `pidfd`, against `requirement`. Signature checks are
// cached by (pid, start time, device, inode), so a busy client is hashed once; the
// environment, tracer and requirement are checked at every call.
PeerVerification verifyPeer(pid_t pid, int pidfd, std::string_view requirement);

// The image the process runs now; absent when the process is gone or pidfd does not name pid.
std::optional<ImageIdentity> currentImage(pid_t pid, int pidfd);

// Forgets every cached signature check (tests).
void resetPeerCache();

}  // namespace ulvex::platform::codesign
