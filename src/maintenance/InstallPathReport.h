#pragma once

#include <string>

namespace ulvex::maintenance {

// The helper's bundle as installed: what launchd runs as root.
std::string installedBundlePath();

// Logs whether every component of the install path is root-owned and writable only by its
// owner, or the first one that is not. Only reports; never changes anything.
void reportInstallPathIntegrity();

}  // namespace ulvex::maintenance
