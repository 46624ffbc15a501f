#pragma once

#include <string>

namespace ulvex::maintenance {

// Logs whether every component of the install path is root-owned and writable only by its
// owner, or the first one that is not. Only reports; never changes anything.
void reportInstallPathIntegrity();

}  // namespace ulvex::maintenance
