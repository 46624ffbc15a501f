// The helper's files on disk, one row each: its path and the texts of its removal.
#include "maintenance/InstalledFiles.h"

#include <variant>

#include "platform/fs.h"
#include "service/UlvexHelperConstants.h"

namespace ulvex::maintenance {

namespace C = UlvexHelperConstants;

namespace {

using ErrorFormat = platform::log::Format<std::string>;
using PathErrorFormat = platform::log::Format<std::string, std::string>;

// One path the uninstall removes, with the texts of its removal.
struct Removal {
    std::string path;
    platform::log::Level removedLevel;
    platform::log::Format<std::string> removed;         // with the path
    std::variant<ErrorFormat, PathErrorFormat> failed;  // with the error, or the path and it
    // The reply names a failed removal by this label and its error, or, where `stillThere` is
    // set, a path that is still there after its removal by the path and that text.
    std::string label;
    std::string stillThere;
};

const std::vector<Removal>& removals() {
    static const std::vector<Removal> rows{
        {C::daemonPlistPath, platform::log::Level::Info, "removed plist %s",
         ErrorFormat("plist removal failed: %s"), "plist: ", ""},
        {C::helperBundlePath, platform::log::Level::Info, "removed app bundle %s",
         ErrorFormat("app-bundle removal failed: %s"), "appBundle: ", ""},
        {C::installDirectory, platform::log::Level::Info, "removed install directory %s",
         ErrorFormat("install-dir removal failed: %s"), "binDir: ", ""},
        {C::olderInstallDirectory, platform::log::Level::Default,
         "removed the pre-2.5.2 install directory %{public}s",
         PathErrorFormat("could not remove %{public}s: %{public}s"), "",
         " still exists — it is writable by the console user and holds a root-executable rescue "
         "script; remove it by hand with sudo rm -rf"},
    };
    return rows;
}

void logRemoved(const platform::log::Logger& log, const Removal& removal) {
    if (removal.removedLevel == platform::log::Level::Default) {
        log.notice(removal.removed, removal.path);
    } else {
        log.info(removal.removed, removal.path);
    }
}

void logFailed(const platform::log::Logger& log, const Removal& removal, const std::string& error) {
    if (const auto* format = std::get_if<ErrorFormat>(&removal.failed)) {
        log.error(*format, error);
    } else {
        log.error(std::get<PathErrorFormat>(removal.failed), removal.path, error);
    }
}

}  // namespace

std::vector<std::string> removeInstalledFiles(const platform::log::Logger& log) {
    std::vector<std::string> errors;
    for (const auto& removal : removals()) {
        if (!platform::fs::lstat(removal.path)) continue;
        auto removed = platform::fs::removeRecursively(removal.path);
        if (!removed) {
            logFailed(log, removal, removed.error().message);
        } else {
            logRemoved(log, removal);
        }
        if (!removal.stillThere.empty()) {
            if (platform::fs::lstat(removal.path))
                errors.push_back(removal.path + removal.stillThere);
        } else if (!removed) {
            errors.push_back(removal.label + removed.error().message);
        }
    }
    return errors;
}

const std::vector<std::string>& uninstallPaths() {
    static const std::vector<std::string> paths = [] {
        std::vector<std::string> all;
        for (const auto& removal : removals())
            all.push_back(removal.path);
        return all;
    }();
    return paths;
}

}  // namespace ulvex::maintenance
