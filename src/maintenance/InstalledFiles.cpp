// The helper's files on disk, one row each: its path and the texts of its removal.
#include "maintenance/InstalledFiles.h"

#include <algorithm>
#include <cstddef>
#include <variant>

#include "platform/directory.h"
#include "platform/fs.h"
#include "platform/text.h"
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

using service::LogLine;

LogLine removedLine(const Removal& removal) {
    if (removal.removedLevel == platform::log::Level::Default)
        return LogLine::notice(removal.removed, removal.path);
    return LogLine::info(removal.removed, removal.path);
}

LogLine failedLine(const Removal& removal, const std::string& error) {
    if (const auto* format = std::get_if<ErrorFormat>(&removal.failed))
        return LogLine::error(*format, error);
    return LogLine::error(std::get<PathErrorFormat>(removal.failed), removal.path, error);
}

// What an older version installed in its directory: the rescue script, nothing else. The
// directory is the console user's to write, so whatever else is in it may be anyone's.
const std::vector<std::string>& olderInstalledNames() {
    static const std::vector<std::string> names{"hardkill-deactivate.sh"};
    return names;
}

// How many of the entries left behind the reply names (a directory with a trailing "/").
constexpr std::size_t namedLeftovers = 20;

// The older install directory: only what an older version put there goes, and the directory
// once it is empty. A root-owned tree renamed to its name keeps everything but such a file.
// Fails with the text for the reply while the directory is still there.
Expected<void> removeOlderInstallDirectory(const Removal& removal, std::vector<LogLine>& lines) {
    namespace directory = platform::directory;
    const std::string& path = removal.path;
    std::vector<std::string> others;  // the first names (the reply shows a few, sorted)
    std::size_t otherCount = 0;
    std::vector<std::string> ours;
    auto listed = directory::forEachEntry(path, [&](std::string_view name, bool isDirectory) {
        const auto& known = olderInstalledNames();
        if (!isDirectory && std::find(known.begin(), known.end(), name) != known.end()) {
            ours.emplace_back(name);
            return;
        }
        if (others.size() < 4 * namedLeftovers)
            others.push_back(std::string(name) + (isDirectory ? "/" : ""));
        ++otherCount;
    });
    if (!listed) {
        lines.push_back(failedLine(removal, listed.error().message));
        return fail(path + " still exists — it could not be read (" + listed.error().message +
                    "), so nothing in it was removed");
    }
    std::optional<std::string> stuck;  // why one of ours is still there
    for (const auto& name : ours) {
        if (auto removed = directory::removeEntry(path, name); !removed) {
            lines.push_back(failedLine(removal, removed.error().message));
            stuck = removed.error().message;
        }
    }
    if (otherCount == 0 && !stuck) {
        if (auto removed = directory::removeIfEmpty(path); !removed) {
            lines.push_back(failedLine(removal, removed.error().message));
        } else {
            lines.push_back(removedLine(removal));
        }
    }
    if (!platform::fs::lstat(path)) return {};
    if (otherCount == 0) return fail(path + removal.stillThere);
    std::sort(others.begin(), others.end());
    others.resize(std::min(others.size(), namedLeftovers));
    std::string named = platform::text::joined(others, ", ");
    if (otherCount > others.size())
        named += " and " + std::to_string(otherCount - others.size()) + " more";
    lines.push_back(
        LogLine::notice("left the pre-2.5.2 install directory %{public}s in place: it holds what "
                        "no version of the Helper installed there: %{public}s",
                        path, named));
    std::string text = path +
                       " still exists — it holds what no version of the Helper installed "
                       "there, left in place: " +
                       named;
    if (stuck)
        text += "; its rescue script could not be removed (" + *stuck + "): remove " + path + "/" +
                olderInstalledNames().front() + " by hand with sudo rm";
    return fail(text);
}

}  // namespace

InstalledFilesRemoval removeInstalledFiles() {
    InstalledFilesRemoval done;
    auto& errors = done.errors;
    for (const auto& removal : removals()) {
        const auto status = platform::fs::lstat(removal.path);
        if (!status) continue;
        if (removal.path == C::olderInstallDirectory &&
            status->type == platform::fs::FileStatus::Type::directory) {
            if (auto removed = removeOlderInstallDirectory(removal, done.lines); !removed)
                errors.push_back(removed.error().message);
            continue;
        }
        auto removed = platform::fs::removeRecursively(removal.path);
        done.lines.push_back(removed ? removedLine(removal)
                                     : failedLine(removal, removed.error().message));
        if (!removal.stillThere.empty()) {
            if (platform::fs::lstat(removal.path))
                errors.push_back(removal.path + removal.stillThere);
        } else if (!removed) {
            errors.push_back(removal.label + removed.error().message);
        }
    }
    return done;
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
