#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/codesign_requirement.h"
#include "platform/codesign_signature.h"
#include "platform/expected.h"

// Admission of a peer process. Looking at a process from outside proves nothing about the code
// it runs (injected code can scrub its own environment block; a tracer can detach before it
// connects or attach after), so the proof rests on the kernel's protection of a set-group-ID
// program, the stand-in for the hardened runtime:
//   - the peer connected with the client group as its effective group (SO_PEERCRED). The kernel
//     gives that group only to a process that exec'd a file set-group-ID to it, and withholds it
//     when the program starts under a tracer, with no_new_privs or from a nosuid mount;
//   - its /proc/PID/stat is root-owned: it is non-dumpable, so no process of its user can trace
//     it, write its memory or take its descriptors, and ld.so ran it in secure-execution mode
//     (LD_PRELOAD, LD_AUDIT and LD_LIBRARY_PATH ignored) from its first instruction on;
//   - its executable is installed as an application is: root-owned, writable by root only,
//     set-group-ID to the client group, inside the system root in directories that only root
//     can change, from the root down, so the signature beside it is the one root put there;
//   - that executable carries a valid signature satisfying the requirement;
//   - and, as a second line, no tracer is attached.
// Everything is read without blocking and within the admission's deadline.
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

// The process at the other end of a connection, as the kernel named it at connect().
struct Peer {
    pid_t pid = 0;
    int pidfd = -1;   // held since accept: the pid cannot be reused while it is open
    gid_t group = 0;  // its effective group when it connected (SO_PEERCRED)
};

// What admission demands of a peer.
struct AdmissionDemand {
    std::string_view requirement;  // the code requirement text
    gid_t clientGroup = 0;         // the group the client is installed set-group-ID to
    Deadline deadline = Deadline::max();
};

struct VerifiedPeer {
    SigningInformation signing;
    ImageIdentity image;  // compare with currentImage() at every message
};

struct PeerRefusal {
    enum class Kind {
        processGone,        // pidfd dead, or it does not name pid
        unreadableProcess,  // /proc entries of the process could not be read
        hardenedRuntime,    // without the client group, or dumpable
        notInstalled,       // its executable is not installed as the client is
        traced,
        signature,    // see signatureRefusal
        requirement,  // signed, but the requirement does not hold (or does not parse)
        timedOut,     // the admission's deadline passed
    };
    Kind kind;
    std::optional<SignatureRefusal> signatureRefusal;
    std::string reason;  // for the log; never key material or the manifest's hash
};

using PeerVerification = Expected<VerifiedPeer, PeerRefusal>;

// Verifies the process `peer` against `demand`. The executable is hashed only when this version
// of it, its signature and the anchor have not been verified before (see codesign_signature.h).
PeerVerification verifyPeer(const Peer& peer, const AdmissionDemand& demand);

// The image the process runs now; absent when the process is gone or pidfd does not name pid.
std::optional<ImageIdentity> currentImage(pid_t pid, int pidfd);

}  // namespace ulvex::platform::codesign
