#include "platform/paths.h"

#include <climits>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

namespace ulvex::platform::paths {
namespace {

std::shared_mutex rootMutex;
std::string root;

std::string trimmedTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

}  // namespace

Expected<void> setSystemRoot(std::string candidate) {
    if (candidate.empty()) return fail("no system root given");
    char resolved[PATH_MAX];
    std::string canonical = realpath(candidate.c_str(), resolved) != nullptr
                                ? resolved
                                : trimmedTrailingSlashes(candidate);
    if (canonical == "/") {
        return fail(
            "refusing to use the host's own \"/\" as the system root: its tools are not the "
            "ones the helper drives. Make a simulated Mac with `ulvex-sim init DIR` and pass "
            "--system-root DIR (or set ULVEX_SYSTEM_ROOT=DIR)");
    }
    std::unique_lock lock(rootMutex);
    root = std::move(canonical);
    return {};
}

Expected<void> configure(std::optional<std::string> commandLineRoot) {
    if (commandLineRoot && !commandLineRoot->empty()) return setSystemRoot(*commandLineRoot);
    // Never in secure-execution mode: the installed client's root is not its caller's to choose
    // through the environment.
    if (const char* env = ::secure_getenv("ULVEX_SYSTEM_ROOT"); env != nullptr && *env != '\0') {
        return setSystemRoot(env);
    }
    return fail(
        "no system root: pass --system-root DIR or set ULVEX_SYSTEM_ROOT=DIR (make a "
        "simulated Mac with `ulvex-sim init DIR`)");
}

std::string systemRoot() {
    std::shared_lock lock(rootMutex);
    return root;
}

std::string map(std::string_view macPath) {
    std::string base;
    {
        std::shared_lock lock(rootMutex);
        base = root;
    }
    if (macPath.empty()) return base;
    if (macPath.front() == '/') return base + std::string(macPath);
    return base + "/" + std::string(macPath);
}

std::string unmap(std::string_view hostPath) {
    std::string base = systemRoot();
    if (!base.empty() && hostPath.size() > base.size() && hostPath.substr(0, base.size()) == base &&
        hostPath[base.size()] == '/') {
        return std::string(hostPath.substr(base.size()));
    }
    return std::string(hostPath);
}

}  // namespace ulvex::platform::paths
