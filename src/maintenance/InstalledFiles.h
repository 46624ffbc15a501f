#pragma once

#include <string>
#include <vector>

#include "service/ReplyOutcome.h"

// The helper's files on disk, which the uninstall removes.
namespace ulvex::maintenance {

// The paths the uninstall removes, in its order: the launchd property list, the helper's
// bundle, its install directory (with the rescue script) and the older install directory.
const std::vector<std::string>& uninstallPaths();

// Removes each of them that is there, never through a link, not even one swapped in while the
// removal runs, and logs each removal. The older install directory is writable by the console
// user, who may have renamed anyone's tree to its name: of it only the rescue script an older
// version installed goes, and the directory once empty; what else it holds stays, named in the
// reply.
struct InstalledFilesRemoval {
    std::vector<service::LogLine> lines;  // a line for each removal, in order; logs nothing itself
    // For the reply, none when every path is gone; the older install directory counts while it
    // is still there.
    std::vector<std::string> errors;
};
[[nodiscard]] InstalledFilesRemoval removeInstalledFiles();

}  // namespace ulvex::maintenance
