#include "core/State.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/sim_records.h"
#include "platform/text.h"

namespace ulvex::sim {
namespace {

bool validFacility(const std::string& name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

std::string recordPath(const std::string& root, const std::string& facility) {
    return root + platform::sim_records::recordPath(facility);
}

std::optional<std::string> readWhole(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string all;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        all.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return all;
}

std::string errorText(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

nlohmann::json decode(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    auto value = nlohmann::json::parse(*text, nullptr, false);
    return value.is_discarded() ? nlohmann::json(nullptr) : value;
}

}  // namespace

std::string stateDirectory(const std::string& root) {
    return root + std::string(platform::sim_records::directory);
}

nlohmann::json readState(const std::string& root, const std::string& facility) {
    if (!validFacility(facility)) return nullptr;
    return decode(readWhole(recordPath(root, facility)));
}

std::vector<std::string> stateFacilities(const std::string& root) {
    std::vector<std::string> names;
    constexpr std::string_view extension = platform::sim_records::recordExtension;
    DIR* dir = ::opendir(stateDirectory(root).c_str());
    if (dir == nullptr) return names;
    while (auto* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() > extension.size() && name.ends_with(extension)) {
            name.resize(name.size() - extension.size());
            if (validFacility(name)) names.push_back(name);
        }
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

Expected<void> writeFileAtomically(const std::string& hostPath, const std::string& contents) {
    auto slash = hostPath.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : hostPath.substr(0, slash);
    std::string base = slash == std::string::npos ? hostPath : hostPath.substr(slash + 1);
    std::string temp = dir + "/." + base + ".XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return fail(errorText("cannot create a temporary file beside", hostPath));
    std::string_view rest = contents;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            auto error = errorText("cannot write", temp);
            ::close(fd);
            ::unlink(temp.c_str());
            return fail(error);
        }
        rest.remove_prefix(static_cast<size_t>(n));
    }
    if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) {
        auto error = errorText("cannot flush", temp);
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(error);
    }
    ::close(fd);
    if (::rename(temp.c_str(), hostPath.c_str()) != 0) {
        auto error = errorText("cannot replace", hostPath);
        ::unlink(temp.c_str());
        return fail(error);
    }
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return {};
}

LockedState::LockedState(std::string root, std::string facility, int lockFd)
    : root_(std::move(root)), facility_(std::move(facility)), lockFd_(lockFd) {}

LockedState::LockedState(LockedState&& other) noexcept
    : root_(std::move(other.root_)),
      facility_(std::move(other.facility_)),
      lockFd_(std::exchange(other.lockFd_, -1)),
      value_(std::move(other.value_)) {}

Expected<LockedState> LockedState::take(const std::string& root, const std::string& facility) {
    if (!validFacility(facility)) return fail("not a facility name: " + facility);
    std::string dir = stateDirectory(root);
    ::mkdir(dir.c_str(), 0755);
    std::string lockPath = root + platform::sim_records::lockPath(facility);
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return fail(errorText("cannot open", lockPath));
    LockedState state(root, facility, fd);  // closes the descriptor on every way out
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        return fail(errorText("cannot lock", lockPath));
    }
    state.value_ = decode(readWhole(recordPath(root, facility)));
    return Expected<LockedState>(std::move(state));
}

LockedState::~LockedState() {
    if (lockFd_ >= 0) ::close(lockFd_);  // closing releases the flock
}

Expected<void> LockedState::commit() {
    return writeFileAtomically(recordPath(root_, facility_), value_.dump(2) + "\n");
}

Expected<void> updateState(const std::string& root, const std::string& facility,
                           const std::function<void(nlohmann::json&)>& change) {
    auto state = LockedState::take(root, facility);
    if (!state) return fail(state.error().message);
    change(state->value());
    return state->commit();
}

std::optional<long long> readBootTime(const std::string& root) {
    auto text = readWhole(root + platform::sim_records::bootTimeFile());
    if (!text) return std::nullopt;
    return platform::text::signedDecimal<long long>(
        platform::text::trimmed(*text, platform::text::asciiWhiteSpace),
        platform::text::PlusSign::allowed);
}

Expected<void> writeBootTime(const std::string& root, long long seconds) {
    ::mkdir(stateDirectory(root).c_str(), 0755);
    return writeFileAtomically(root + platform::sim_records::bootTimeFile(),
                               std::to_string(seconds) + "\n");
}

}  // namespace ulvex::sim
