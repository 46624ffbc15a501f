#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <string>

// A chain of directories nested `depth` levels below a top directory, each named with 255
// characters. No path can name its bottom, so it is made and taken apart with *at calls.
namespace ulvex::testing {

inline const std::string& deepTreeName() {
    static const std::string name(255, 'd');
    return name;
}

// Makes `top` (which must not exist) and the chain below it; false when a step fails.
inline bool makeDeepTree(const std::string& top, std::size_t depth) {
    if (::mkdir(top.c_str(), 0755) != 0) return false;
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (std::size_t level = 0; fd >= 0 && level < depth; ++level) {
        int next = -1;
        if (::mkdirat(fd, deepTreeName().c_str(), 0755) == 0) {
            next = ::openat(fd, deepTreeName().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
        ::close(fd);
        fd = next;
    }
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Takes the chain apart from the top: each round lifts what is below the top into its place.
inline void removeDeepTree(const std::string& top) {
    const std::filesystem::path path(top);
    const std::string parentPath = path.parent_path().string();
    const std::string leaf = path.filename().string();
    const std::string lifted = leaf + ".lifted";
    int parent = ::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return;
    for (;;) {
        int fd = ::openat(parent, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) break;
        bool below = ::renameat(fd, deepTreeName().c_str(), parent, lifted.c_str()) == 0;
        ::close(fd);
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);  // what is left of the top: shallow
        if (!below || ::renameat(parent, lifted.c_str(), parent, leaf.c_str()) != 0) break;
    }
    ::close(parent);
}

}  // namespace ulvex::testing
