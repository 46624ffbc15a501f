#include "maintenance/InstallPathReport.h"

#include <sys/stat.h>

#include <vector>

#include "platform/fs.h"
#include "service/StaticLog.h"
#include "service/UlvexHelperConstants.h"

namespace ulvex::maintenance {

void reportInstallPathIntegrity() {
    const auto& log = service::staticLog();
    // The helper's bundle as installed: what launchd runs as root.
    const std::string& path = UlvexHelperConstants::helperBundlePath;

    std::vector<std::string> prefixes;
    std::string prefix;
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (slash > start) {
            prefix += "/" + path.substr(start, slash - start);
            prefixes.push_back(prefix);
        }
        start = slash + 1;
    }

    for (const auto& component : prefixes) {
        auto status = platform::fs::lstat(component);
        if (!status) {
            log.error("install path: cannot stat %{public}s", component);
            return;
        }
        if (status->type == platform::fs::FileStatus::Type::symlink) {
            log.error(
                "install path: %{public}s is a SYMLINK — root is executing through an "
                "interposition point",
                component);
            return;
        }
        if (status->owner != 0) {
            log.error(
                "install path: %{public}s is owned by uid %{public}u, not root — this bundle can "
                "be replaced without sudo and launchd would run the replacement as root",
                component, static_cast<std::uint32_t>(status->owner));
            return;
        }
        if ((status->permissions & (S_IWGRP | S_IWOTH)) != 0) {
            log.error(
                "install path: %{public}s is writable by group or other — this bundle can be "
                "replaced and launchd would run the replacement as root",
                component);
            return;
        }
    }
    log.info("install path: every component root-owned and not group/other-writable — %{public}s",
             path);
}

}  // namespace ulvex::maintenance
