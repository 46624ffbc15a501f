#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fs.h"
#include "platform/paths.h"

namespace ulvex::platform::fs {
namespace {

// Creates the directory (0700) when it is missing and checks that only the calling user can
// reach into it.
[[nodiscard]] std::optional<std::string> makePrivateDirectory(const std::string& macPath) {
    std::string hostPath = paths::map(macPath);
    if (::mkdir(hostPath.c_str(), 0700) != 0 && errno != EEXIST) {
        return "cannot create " + macPath + ": " + std::strerror(errno);
    }
    auto status = lstat(macPath);
    if (!status || status->type != FileStatus::Type::directory || status->owner != ::geteuid() ||
        (status->permissions & 077) != 0) {
        return macPath + " is not a directory private to this user";
    }
    return std::nullopt;
}

}  // namespace

TemporaryDirectory userTemporaryDirectory() {
    const std::string folders = "/private/var/folders";
    if (auto error = createDirectories(folders, 0755)) return {"", error};
    std::string user = folders + "/" + std::to_string(::geteuid());
    if (auto error = makePrivateDirectory(user)) return {"", error};
    std::string temporary = user + "/T";
    if (auto error = makePrivateDirectory(temporary)) return {"", error};
    return {temporary, std::nullopt};
}

}  // namespace ulvex::platform::fs
