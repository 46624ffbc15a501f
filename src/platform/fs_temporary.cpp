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
[[nodiscard]] Expected<void> makePrivateDirectory(const std::string& macPath) {
    std::string hostPath = paths::map(macPath);
    if (::mkdir(hostPath.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail("cannot create " + macPath + ": " + std::strerror(errno));
    }
    auto status = lstat(macPath);
    if (!status || status->type != FileStatus::Type::directory || status->owner != ::geteuid() ||
        (status->permissions & 077) != 0) {
        return fail(macPath + " is not a directory private to this user");
    }
    return {};
}

}  // namespace

Expected<std::string> userTemporaryDirectory() {
    const std::string folders = "/private/var/folders";
    if (auto created = createDirectories(folders, 0755); !created) return failWith(created.error());
    std::string user = folders + "/" + std::to_string(::geteuid());
    if (auto made = makePrivateDirectory(user); !made) return failWith(made.error());
    std::string temporary = user + "/T";
    if (auto made = makePrivateDirectory(temporary); !made) return failWith(made.error());
    return temporary;
}

}  // namespace ulvex::platform::fs
