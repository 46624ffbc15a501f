#include "support/PrivateTree.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "service/UlvexHelperConstants.h"
#include "support/SetGroupID.h"

namespace ulvex::testing {
namespace {

namespace stdfs = std::filesystem;

// Held (flock) by the creator for the tree's life; free once every process holding it is gone.
const std::string lockName = ".creator";

// A tree without its lock is one whose creator died while making it; given time, it is stale.
constexpr auto unlockedGrace = std::chrono::minutes(1);

// Read with plain read(2): a process that ends meanwhile makes the read fail (ESRCH).
std::string commandLineOf(const std::string& pid) {
    std::string text;
    int fd = ::open(("/proc/" + pid + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof(buffer))) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

void killProcessesOf(const std::string& tree) {
    for (pid_t pid : processesNaming(tree))
        ::kill(pid, SIGKILL);
}

// True when nobody holds the tree's lock (and leaves it taken: the caller removes the tree).
bool isStale(const std::string& tree, int& lock) {
    lock = ::open((tree + "/" + lockName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (lock < 0) {
        const bool noLock = errno == ENOENT;
        struct stat status {};
        if (!noLock || ::lstat(tree.c_str(), &status) != 0) return false;
        const auto age = std::chrono::system_clock::now() -
                         std::chrono::system_clock::from_time_t(status.st_mtime);
        return age > unlockedGrace;
    }
    if (::flock(lock, LOCK_EX | LOCK_NB) == 0) return true;
    ::close(lock);
    lock = -1;
    return false;
}

}  // namespace

std::vector<pid_t> processesNaming(const std::string& directory) {
    std::vector<pid_t> found;
    const std::string inside = directory + "/";
    const pid_t self = ::getpid();
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto pid = static_cast<pid_t>(std::stol(name));
        if (pid != self && commandLineOf(name).find(inside) != std::string::npos)
            found.push_back(pid);
    }
    return found;
}

gid_t secondAccountGroup() {
    static const gid_t group = [] {
        const auto client = static_cast<gid_t>(UlvexHelperConstants::clientGroupID);
        for (gid_t candidate = 65599; candidate > 60000; --candidate) {
            if (candidate != client && ::getgrgid(candidate) == nullptr) return candidate;
        }
        return gid_t{65599};
    }();
    return group;
}

std::string fixtureTemporaryDirectory() {
    return setGroupIDCapableTemporaryDirectory(stdfs::temp_directory_path().string());
}

void removeStaleTrees(const std::string& directory) {
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(directory, ec)) {
        const std::string tree = entry.path().string();
        if (!entry.path().filename().string().starts_with(privateTreePrefix)) continue;
        // The temporary directory is everyone's: only a real directory of this account counts.
        struct stat status {};
        if (::lstat(tree.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
            status.st_uid != ::geteuid())
            continue;
        int lock = -1;
        if (!isStale(tree, lock)) continue;
        killProcessesOf(tree);
        std::error_code ignored;
        stdfs::remove_all(tree, ignored);
        if (lock >= 0) ::close(lock);
    }
}

PrivateTree::PrivateTree(const std::string& stem, Reach reach) {
    const std::string directory = fixtureTemporaryDirectory();
    removeStaleTrees(directory);
    std::string pattern = directory + "/" + privateTreePrefix + stem + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        error_ = "cannot make a directory in " + directory + ": " + std::strerror(errno);
        return;
    }
    // Taken before it gets its name, so that no sweep finds it free.
    const std::string fresh = pattern + "/" + lockName + ".new";
    lock_ = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_ < 0 || ::flock(lock_, LOCK_EX) != 0 ||
        ::rename(fresh.c_str(), (pattern + "/" + lockName).c_str()) != 0) {
        error_ = "cannot lock " + pattern + ": " + std::strerror(errno);
        std::error_code ignored;
        stdfs::remove_all(pattern, ignored);
        return;
    }
    path_ = pattern;
    if (!admit(reach)) {
        std::error_code ignored;
        stdfs::remove_all(path_, ignored);
        path_.clear();
    }
}

PrivateTree::PrivateTree(std::string path, int lockDescriptor)
    : path_(std::move(path)), lock_(lockDescriptor) {
    ::fcntl(lock_, F_SETFD, FD_CLOEXEC);
}

PrivateTree::~PrivateTree() {
    if (!path_.empty()) {
        std::error_code ignored;
        stdfs::remove_all(path_, ignored);
    }
    if (lock_ >= 0) ::close(lock_);
}

std::unique_ptr<PrivateTree> privateSystemRoot(const std::string& stem) {
    auto tree = std::make_unique<PrivateTree>(stem);
    if (tree->path().empty()) {
        ADD_FAILURE() << tree->error();
        return nullptr;
    }
    if (auto set = platform::paths::setSystemRoot(tree->path()); !set) {
        ADD_FAILURE() << set.error().message;
        return nullptr;
    }
    return tree;
}

bool writeNewFile(const std::string& path, std::string_view content, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    const int saved = errno;
    const bool whole = ::close(fd) == 0 && written == content.size();
    if (!whole && written != content.size()) errno = saved;
    return whole;
}

bool PrivateTree::admit(Reach reach) {
    // Closed first: the group never finds it open while it changes.
    bool done = ::chmod(path_.c_str(), 0700) == 0;
    if (done && reach == Reach::secondAccounts)
        done = ::chown(path_.c_str(), static_cast<uid_t>(-1), secondAccountGroup()) == 0 &&
               ::chmod(path_.c_str(), 0710) == 0;
    if (!done) error_ = "cannot set who may enter " + path_ + ": " + std::strerror(errno);
    return done;
}

}  // namespace ulvex::testing
