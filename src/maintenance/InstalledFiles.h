#pragma once

#include <string>
#include <vector>

#include "platform/log.h"

// The helper's files on disk, which the uninstall removes.
namespace ulvex::maintenance {

// The paths the uninstall removes, in its order: the launchd property list, the helper's
// bundle, its install directory (with the rescue script) and the older install directory.
const std::vector<std::string>& uninstallPaths();

// Removes each of them that is there, never through a link, not even one swapped in while the
// removal runs (the older install directory is writable by the console user), and logs each
// removal. The errors for the reply, none when every path is gone; the older install directory
// counts while it is still there, since it holds a root-executable script its owner can edit.
std::vector<std::string> removeInstalledFiles(const platform::log::Logger& log);

}  // namespace ulvex::maintenance
