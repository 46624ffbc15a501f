// Recursive removal that never follows a link. The tree is descended one directory at a time
// with *at calls: whatever its depth it holds two descriptors, one buffer and one name a level,
// and it climbs back through ".." only into the directory it came from.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/descriptor.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace ulvex::platform::fs {
namespace {

constexpr int directoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string describe(std::string_view what, std::string_view macPath, int error) {
    return std::string(what) + " " + std::string(macPath) + ": " + std::strerror(error);
}

std::mutex removalStepMutex;
testing::RemovalStep& removalStep() {
    static testing::RemovalStep step;
    return step;
}

// The path is only spelled out for a test that watches the steps.
template <typename PathOf>
void beforeRemovalStep(PathOf pathOf) {
    testing::RemovalStep step;
    {
        std::lock_guard lock(removalStepMutex);
        step = removalStep();
    }
    if (step) step(pathOf());
}

// One directory on the way down: its name in the one above, and what it is.
struct Level {
    std::string name;
    dev_t device;
    ino_t inode;
    off_t resume = 0;  // where reading goes on, past the subdirectory entered from here
};

// The entries of one directory descriptor after another, read in batches into one buffer that
// serves the whole walk (a stream a directory would allocate as much each time).
class Entries {
  public:
    Entries() : buffer_(32768) {}
    void readFrom(int fd) {
        fd_ = fd;
        used_ = 0;
        at_ = 0;
        batch_ = firstBatch;
    }
    // The next name other than "." and ".."; null at the end (errno 0) or on an error.
    const char* next() {
        for (;;) {
            if (at_ >= used_) {
                // A pass that soon enters a subdirectory reads little it must read again; one
                // that removes files grows to the whole buffer.
                ssize_t got = ::getdents64(fd_, buffer_.data(), batch_);
                batch_ = std::min(batch_ * 2, buffer_.size());
                if (got <= 0) {
                    if (got == 0) errno = 0;
                    return nullptr;
                }
                used_ = static_cast<std::size_t>(got);
                at_ = 0;
            }
            const auto* entry = reinterpret_cast<const dirent64*>(buffer_.data() + at_);
            at_ += entry->d_reclen;
            after_ = entry->d_off;
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                return entry->d_name;
            }
        }
    }

    // The position just past the entry next() returned last.
    off_t after() const { return after_; }

  private:
    static constexpr std::size_t firstBatch = 2048;  // room for seven entries of the longest name
    std::vector<char> buffer_;
    std::size_t batch_ = firstBatch;
    off_t after_ = 0;
    int fd_ = -1;
    std::size_t used_ = 0;
    std::size_t at_ = 0;
};

// What an opened directory is; false when it cannot be told.
bool identify(int fd, struct stat& st) {
    return ::fstat(fd, &st) == 0;
}

// Removes an emptied directory by its name; one swapped for a link (or a file) once emptied
// goes itself, never its target.
[[nodiscard]] Expected<void> removeEmptied(int parentFd, const std::string& name,
                                           std::string_view macPath) {
    if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) {
        return {};
    }
    if (errno == ENOTDIR && (::unlinkat(parentFd, name.c_str(), 0) == 0 || errno == ENOENT)) {
        return {};
    }
    return fail(describe("cannot remove a directory under", macPath, errno));
}

[[nodiscard]] Expected<void> removeTreeAt(int parentFd, const std::string& parentHostPath,
                                          const std::string& name, std::string_view macPath) {
    std::vector<Level> levels;  // from the tree's top down to the current directory
    auto hostPathOf = [&](const std::string* entry) {
        std::string path = parentHostPath;
        for (const auto& level : levels)
            path += "/" + level.name;
        if (entry != nullptr) path += "/" + *entry;
        return path;
    };

    beforeRemovalStep([&] { return parentHostPath + "/" + name; });
    int fd = ::openat(parentFd, name.c_str(), directoryFlags);
    if (fd < 0) {
        // Not a directory (or a link to one): unlink the entry itself.
        if (errno == ENOTDIR || errno == ELOOP) {
            if (::unlinkat(parentFd, name.c_str(), 0) != 0 && errno != ENOENT) {
                return fail(describe("cannot remove an entry under", macPath, errno));
            }
            return {};
        }
        if (errno == ENOENT) return {};
        return fail(describe("cannot open a directory under", macPath, errno));
    }
    Descriptor current(fd);
    struct stat st {};
    if (!identify(current.get(), st))
        return fail(describe("cannot read a directory under", macPath, errno));
    levels.push_back({name, st.st_dev, st.st_ino});
    Entries entries;

    while (true) {
        // One pass over the current directory: what is not a directory goes, the first
        // subdirectory is entered. Coming back, the pass goes on past it, and ends with one
        // from the start in case the file system's positions moved as entries went.
        const off_t resume = std::exchange(levels.back().resume, 0);
        if (::lseek(current.get(), resume, SEEK_SET) < 0) {
            return fail(describe("cannot read a directory under", macPath, errno));
        }
        entries.readFrom(current.get());
        std::optional<Descriptor> entered;
        while (const char* entry = entries.next()) {
            const std::string child = entry;
            beforeRemovalStep([&] { return hostPathOf(&child); });
            int childFd = ::openat(current.get(), child.c_str(), directoryFlags);
            if (childFd < 0) {
                if (errno == ENOTDIR || errno == ELOOP) {
                    if (::unlinkat(current.get(), child.c_str(), 0) != 0 && errno != ENOENT) {
                        return fail(describe("cannot remove an entry under", macPath, errno));
                    }
                } else if (errno != ENOENT) {
                    return fail(describe("cannot open a directory under", macPath, errno));
                }
                continue;
            }
            Descriptor opened(childFd);
            if (levels.size() > maxRemovalDepth) {
                return fail("refusing to remove " + std::string(macPath) +
                            ": its directories nest deeper than " +
                            std::to_string(maxRemovalDepth) + " levels");
            }
            if (!identify(opened.get(), st)) {
                return fail(describe("cannot read a directory under", macPath, errno));
            }
            levels.back().resume = entries.after();
            levels.push_back({child, st.st_dev, st.st_ino});
            entered.emplace(std::move(opened));
            break;
        }
        if (entered) {
            current = std::move(*entered);
            continue;
        }
        if (errno != 0) return fail(describe("cannot read a directory under", macPath, errno));
        if (resume != 0) continue;
        if (levels.size() == 1) break;

        // Emptied: back up to the directory it was entered from, and only to that one (a
        // directory moved elsewhere mid-way has another "..", which is never touched).
        Descriptor up(::openat(current.get(), "..", directoryFlags));
        if (up.get() < 0) return fail(describe("cannot open a directory under", macPath, errno));
        if (!identify(up.get(), st)) {
            return fail(describe("cannot read a directory under", macPath, errno));
        }
        const Level& above = levels[levels.size() - 2];
        if (st.st_dev != above.device || st.st_ino != above.inode) {
            return fail("refusing to go on removing " + std::string(macPath) +
                        ": a directory in it was moved away while it was removed");
        }
        current = std::move(up);
        beforeRemovalStep([&] { return hostPathOf(nullptr); });
        if (auto removed = removeEmptied(current.get(), levels.back().name, macPath); !removed) {
            return removed;
        }
        levels.pop_back();
    }
    current = Descriptor(-1);
    beforeRemovalStep([&] { return parentHostPath + "/" + name; });
    return removeEmptied(parentFd, name, macPath);
}

}  // namespace

Expected<void> removeRecursively(std::string_view macPath) {
    std::vector<std::string> components;
    for (std::string_view rest = macPath; !rest.empty();) {
        auto slash = rest.find('/');
        auto component = rest.substr(0, slash);
        if (!component.empty() && component != ".") components.emplace_back(component);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    // "DIR/" names DIR; nothing at all would be the whole root.
    if (components.empty()) return fail(describe("refusing to remove", macPath, EINVAL));
    for (const auto& component : components) {
        if (component == "..") return fail(describe("refusing to remove", macPath, EINVAL));
    }
    // The root is the machine's configuration; below it nothing on the way is followed.
    std::string hostPath = paths::systemRoot();
    int dir = ::open(hostPath.empty() ? "/" : hostPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return fail(describe("cannot open the directory of", macPath, errno));
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        int next = ::openat(dir, components[i].c_str(), directoryFlags);
        int error = errno;
        ::close(dir);
        if (next < 0) {
            if (error == ENOENT) return {};
            if (error == ELOOP || error == ENOTDIR) {
                return fail(
                    describe("refusing to remove (a link or a file on its way)", macPath, error));
            }
            return fail(describe("cannot open the directory of", macPath, error));
        }
        dir = next;
        hostPath += "/" + components[i];
    }
    Descriptor parent(dir);
    return removeTreeAt(parent.get(), hostPath, components.back(), macPath);
}

namespace testing {

RemovalStep setBeforeRemovalStep(RemovalStep step) {
    std::lock_guard lock(removalStepMutex);
    return std::exchange(removalStep(), std::move(step));
}

}  // namespace testing

}  // namespace ulvex::platform::fs
