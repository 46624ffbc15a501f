#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/expected.h"

// The system root: every absolute macOS path the helper names is mapped onto the machine here
// and nowhere else. On Linux the root is a simulated Mac, never the host's own "/".
namespace ulvex::platform::paths {

// Chooses the root from the command line (when given) or ULVEX_SYSTEM_ROOT. Fails with the
// reason when no usable root was given.
Expected<void> configure(std::optional<std::string> commandLineRoot);

// Sets the root directly (tests, tools that take ROOT as an argument). Refuses "/" like configure.
Expected<void> setSystemRoot(std::string root);

std::string systemRoot();

// "/etc/pf.conf" -> ROOT + "/etc/pf.conf". A relative path is taken as relative to the root.
std::string map(std::string_view macPath);

// The macOS path of a host path inside the root, for messages; a path outside the root (a
// process started from elsewhere) is returned as it is.
std::string unmap(std::string_view hostPath);

}  // namespace ulvex::platform::paths
