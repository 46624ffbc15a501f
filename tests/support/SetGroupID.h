#pragma once

#include <sys/statvfs.h>

#include <optional>
#include <string>

namespace ulvex::testing {

// Why a set-group-ID program at `path` would not get its group on this machine (its file system
// is mounted nosuid), or absent. Tests that need the installed client skip with this reason.
inline std::optional<std::string> setGroupIDUnavailableAt(const std::string& path) {
    struct statvfs mount {};
    if (::statvfs(path.c_str(), &mount) != 0) return "cannot inspect the file system of " + path;
    if ((mount.f_flag & ST_NOSUID) != 0)
        return path + " lies on a nosuid mount: set-group-ID programs cannot take effect there";
    return std::nullopt;
}

// A directory for temporary test trees where set-group-ID programs take effect, when the usual
// one does not allow them.
inline std::string setGroupIDCapableTemporaryDirectory(const std::string& usual) {
    if (!setGroupIDUnavailableAt(usual)) return usual;
    if (!setGroupIDUnavailableAt("/var/tmp")) return "/var/tmp";
    return usual;
}

}  // namespace ulvex::testing
