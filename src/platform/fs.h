#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/expected.h"
#include "platform/scoped_override.h"

// Files named by their macOS path; each call maps the path through platform::paths.
// Every operation that can fail returns the reason as its error.
namespace ulvex::platform::fs {

// Why a file call failed: the file, the error number, and the text that names both
// ("/Library/…/hardkill.owner could not be read: Input/output error (EIO)").
struct FileError {
    std::string macPath;
    int number = 0;
    std::string message;

    // The file is not there (ENOENT, or ENOTDIR: a component of its path is no directory).
    // Every other failure is a failure, never "absent".
    bool missing() const;
    operator Error() const { return Error{message}; }
};

// "MACPATH could not be VERB: TEXT (NAME)", the one wording of a file failure.
std::string failureText(std::string_view macPath, std::string_view verb, int number);
// "ENOSPC"; "errno N" for a number without a name here.
std::string errorName(int number);
std::optional<int> errorNumberNamed(std::string_view name);

// The whole contents. A missing file is the error whose missing() holds.
[[nodiscard]] Expected<std::string, FileError> readFile(std::string_view macPath);
// Whether something is there (the entry itself, a link not followed); a failed lstat is an error.
[[nodiscard]] Expected<bool, FileError> present(std::string_view macPath);

// What a write or a removal must outlive. A record must outlive a power loss; a note that a
// reboot makes moot need only outlive this process, and then costs no fsync.
enum class Outlives { powerLoss, processCrash };

// Whole-file replacement: temporary file beside the target, fsync, rename over it, fsync of the
// directory. A crash at any instant leaves the old or the new contents, never a torn file
// (with Outlives::processCrash: a crash of this process; after a power loss, anything).
[[nodiscard]] Expected<void> writeAtomic(std::string_view macPath, std::string_view contents,
                                         mode_t permissions,
                                         Outlives outlives = Outlives::powerLoss);

// Creates the file only when it does not exist yet, with these contents and permissions
// (durable like writeAtomic). Fails when the file already exists.
[[nodiscard]] Expected<void> createWithContents(std::string_view macPath, std::string_view contents,
                                                mode_t permissions);

// Removes a file (not a directory). A file that is already gone is success.
[[nodiscard]] Expected<void> remove(std::string_view macPath,
                                    Outlives outlives = Outlives::powerLoss);

// Removes the temporaries a writeAtomic or createWithContents of another process left in the
// directory when that process ended mid-write (only names beginning with `prefix`). A directory
// that is not there has none.
[[nodiscard]] Expected<void> removeLeftoverTemporaries(std::string_view macDirectory,
                                                       std::string_view prefix = "");

// False on any failure: only for callers to whom "cannot tell" and "not there" are the same.
bool exists(std::string_view macPath);

[[nodiscard]] Expected<void> createDirectory(std::string_view macPath, mode_t permissions);
// Creates every missing directory on the way, each with these permissions.
[[nodiscard]] Expected<void> createDirectories(std::string_view macPath, mode_t permissions);

std::optional<std::chrono::system_clock::time_point> modificationDate(std::string_view macPath);

struct FileStatus {
    enum class Type { regular, directory, symlink, other } type;
    uid_t owner;
    gid_t group;
    mode_t permissions;  // the permission bits only (07777)
    dev_t device;
    ino_t inode;
};
// The entry itself, not what a symbolic link points at. Absent when it does not exist.
std::optional<FileStatus> lstat(std::string_view macPath);

// How deep below its top a tree removeRecursively removes may nest. Installers write a few
// levels and macOS paths end at 1,024 bytes; a deeper tree is someone's making, and refused.
inline constexpr std::size_t maxRemovalDepth = 1024;

// Removes a tree without ever following a symbolic link: the path to it is walked from the
// system root and the tree descended through directory descriptors, every one opened
// O_NOFOLLOW, so an entry swapped for a link mid-way is unlinked, not followed, and a link on
// the way to the tree refuses the removal. It climbs back only into the directory it came
// from (a directory moved away mid-way stops it). Memory and descriptors do not grow with the
// depth beyond one name a level; a tree nested deeper than maxRemovalDepth is refused part-way.
// A missing tree is success.
[[nodiscard]] Expected<void> removeRecursively(std::string_view macPath);

// The platform's temporary directory of the calling user ("/private/var/folders/UID/T"),
// created on first use. It is private to the user (0700, owned by them) and never reached
// through a symbolic link, so nobody else can put or swap a file in it. Its macOS path, or why
// there is none.
Expected<std::string> userTemporaryDirectory();
namespace testing {
// Called with the host path of an entry before removeRecursively opens it and again before it
// removes the emptied directory, so a test can swap a directory for a link between two steps.
// Installs the hook (empty: none) and returns the one it replaced.
using RemovalStep = std::function<void(const std::string& hostPath)>;
RemovalStep setBeforeRemovalStep(RemovalStep step);
// The hook for a scope: the one it replaced is back when the guard goes.
inline ScopedOverride<RemovalStep> scopedBeforeRemovalStep(RemovalStep step) {
    return {setBeforeRemovalStep, std::move(step)};
}
}  // namespace testing

}  // namespace ulvex::platform::fs
