// A directory walked to from the system root with O_NOFOLLOW at every step, then read and
// changed only through its descriptor.
#include "platform/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/descriptor.h"
#include "platform/paths.h"

namespace ulvex::platform::directory {
namespace {

constexpr int directoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string describe(std::string_view what, std::string_view macPath, int error) {
    return std::string(what) + " " + std::string(macPath) + ": " + std::strerror(error);
}

// The components of a macOS path; empty when it names the root or climbs with "..".
std::vector<std::string> componentsOf(std::string_view macPath) {
    std::vector<std::string> components;
    for (std::string_view rest = macPath; !rest.empty();) {
        const auto slash = rest.find('/');
        const auto component = rest.substr(0, slash);
        if (component == "..") return {};
        if (!component.empty() && component != ".") components.emplace_back(component);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return components;
}

// The directory that holds the path's last component, and that component; every directory on
// the way is opened without following a link. errno is set when the descriptor is -1.
struct Parent {
    Descriptor fd{-1};
    std::string name;
};
Parent openParent(std::string_view macPath) {
    Parent parent;
    auto components = componentsOf(macPath);
    if (components.empty()) {
        errno = EINVAL;
        return parent;
    }
    const std::string root = paths::systemRoot();
    Descriptor dir(::open(root.empty() ? "/" : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (std::size_t i = 0; dir.get() >= 0 && i + 1 < components.size(); ++i)
        dir = Descriptor(::openat(dir.get(), components[i].c_str(), directoryFlags));
    parent.fd = std::move(dir);
    parent.name = components.back();
    return parent;
}

}  // namespace

Expected<void> forEachEntry(
    std::string_view macPath,
    const std::function<void(std::string_view name, bool directory)>& visit) {
    Parent parent = openParent(macPath);
    if (parent.fd.get() < 0) return fail(describe("cannot open", macPath, errno));
    const int fd = ::openat(parent.fd.get(), parent.name.c_str(), directoryFlags);
    if (fd < 0) return fail(describe("cannot open", macPath, errno));
    DIR* stream = ::fdopendir(fd);
    if (stream == nullptr) {
        const int error = errno;
        ::close(fd);
        return fail(describe("cannot read", macPath, error));
    }
    int error = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            error = errno;
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        struct stat status {};
        bool isDirectory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            if (::fstatat(::dirfd(stream), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;  // removed meanwhile
                error = errno;
                break;
            }
            isDirectory = S_ISDIR(status.st_mode);
        }
        visit(entry->d_name, isDirectory);
    }
    ::closedir(stream);
    if (error != 0) return fail(describe("cannot read", macPath, error));
    return {};
}

Expected<void> removeEntry(std::string_view macPath, std::string_view name) {
    const std::string entry(name);
    if (entry.empty() || entry == "." || entry == ".." || entry.find('/') != std::string::npos)
        return fail(describe("refusing to remove an entry under", macPath, EINVAL));
    Parent parent = openParent(macPath);
    if (parent.fd.get() < 0) return fail(describe("cannot open", macPath, errno));
    Descriptor dir(::openat(parent.fd.get(), parent.name.c_str(), directoryFlags));
    if (dir.get() < 0) return fail(describe("cannot open", macPath, errno));
    // Without AT_REMOVEDIR a directory is never removed (EISDIR), whatever was swapped in.
    if (::unlinkat(dir.get(), entry.c_str(), 0) != 0 && errno != ENOENT)
        return fail(describe("cannot remove an entry under", macPath, errno));
    return {};
}

Expected<void> removeIfEmpty(std::string_view macPath) {
    Parent parent = openParent(macPath);
    if (parent.fd.get() < 0) {
        if (errno == ENOENT) return {};
        return fail(describe("cannot open the directory of", macPath, errno));
    }
    if (::unlinkat(parent.fd.get(), parent.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return fail(describe("cannot remove", macPath, errno));
    return {};
}

}  // namespace ulvex::platform::directory
