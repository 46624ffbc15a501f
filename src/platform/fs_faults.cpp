#include "platform/fs_faults.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

#include "platform/descriptor.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace ulvex::platform::fs {
namespace {

constexpr std::pair<int, const char*> errorNames[] = {
    {EPERM, "EPERM"},         {ENOENT, "ENOENT"},
    {EINTR, "EINTR"},         {EIO, "EIO"},
    {EBADF, "EBADF"},         {EACCES, "EACCES"},
    {EBUSY, "EBUSY"},         {EEXIST, "EEXIST"},
    {EXDEV, "EXDEV"},         {ENOTDIR, "ENOTDIR"},
    {EISDIR, "EISDIR"},       {EINVAL, "EINVAL"},
    {ENFILE, "ENFILE"},       {EMFILE, "EMFILE"},
    {EFBIG, "EFBIG"},         {ENOSPC, "ENOSPC"},
    {EROFS, "EROFS"},         {EMLINK, "EMLINK"},
    {ELOOP, "ELOOP"},         {ENAMETOOLONG, "ENAMETOOLONG"},
    {ENOTEMPTY, "ENOTEMPTY"}, {EDQUOT, "EDQUOT"},
    {ESTALE, "ESTALE"},
};

}  // namespace

std::string errorName(int number) {
    for (const auto& [known, name] : errorNames)
        if (known == number) return name;
    return "errno " + std::to_string(number);
}

std::optional<int> errorNumberNamed(std::string_view name) {
    for (const auto& [known, text] : errorNames)
        if (name == text) return known;
    return std::nullopt;
}

}  // namespace ulvex::platform::fs

namespace ulvex::platform::fs::faults {
namespace {

constexpr std::pair<Call, const char*> callNames[] = {
    {Call::open, "open"},     {Call::read, "read"},
    {Call::create, "create"}, {Call::chmod, "chmod"},
    {Call::write, "write"},   {Call::sync, "fsync"},
    {Call::close, "close"},   {Call::rename, "rename"},
    {Call::link, "link"},     {Call::syncDirectory, "fsync-directory"},
    {Call::unlink, "unlink"}, {Call::mkdir, "mkdir"},
    {Call::stat, "stat"},
};

std::atomic<bool> armed{false};
std::mutex mutex;
std::optional<Fault> planned;
bool plannedMet = false;
bool killAfterPending = false;
bool tracing = false;
bool fromPlan = false;  // armed by the simulated Mac's plan: the trace file says when it is met
std::map<std::pair<Call, std::string>, int> seen;
bool recording = false;
std::vector<std::pair<Call, std::string>> calls;

void trace(Call call, std::string_view macPath) {
    const std::string line = std::string(name(call)) + " " + std::string(macPath) + "\n";
    // Raw, outside the seam: the trace must not count itself.
    Descriptor fd(::open(paths::map(traceFile).c_str(),
                         O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() >= 0) (void)!::write(fd.get(), line.data(), line.size());
}

// The planned fault, when this call is it.
std::optional<Fault> matching(Call call, std::string_view macPath) {
    std::lock_guard lock(mutex);
    if (tracing) trace(call, macPath);
    if (recording) calls.emplace_back(call, std::string(macPath));
    if (!planned || plannedMet || planned->call != call || planned->macPath != macPath)
        return std::nullopt;
    if (++seen[{call, std::string(macPath)}] != planned->occurrence) return std::nullopt;
    plannedMet = true;
    // Said before it happens: a kill leaves no later chance.
    if (fromPlan) {
        const std::string line = "met " + planLine(*planned) + "\n";
        Descriptor fd(::open(paths::map(traceFile).c_str(),
                             O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd.get() >= 0) (void)!::write(fd.get(), line.data(), line.size());
    }
    return planned;
}

[[noreturn]] void endNow() {
    ::kill(::getpid(), SIGKILL);
    ::_exit(137);
}

std::optional<Fault> parsed(const std::string& line) {
    std::istringstream in(line);
    std::string call, action, path;
    Fault fault{};
    if (!(in >> call >> fault.occurrence >> action)) return std::nullopt;
    auto known = callNamed(call);
    if (!known || fault.occurrence < 1) return std::nullopt;
    fault.call = *known;
    if (action == "fail") {
        std::string number;
        in >> number;
        auto errorNumber = errorNumberNamed(number);
        if (!errorNumber) return std::nullopt;
        fault.number = *errorNumber;
    } else if (action == "kill-before") {
        fault.action = Fault::Action::killBefore;
    } else if (action == "kill-after") {
        fault.action = Fault::Action::killAfter;
    } else {
        return std::nullopt;
    }
    in >> std::ws;
    std::getline(in, path);
    if (path.empty() || path.front() != '/') return std::nullopt;
    fault.macPath = path;
    return fault;
}

}  // namespace

std::string_view name(Call call) {
    for (const auto& [known, text] : callNames)
        if (known == call) return text;
    return "?";
}

std::optional<Call> callNamed(std::string_view text) {
    for (const auto& [known, name] : callNames)
        if (text == name) return known;
    return std::nullopt;
}

const std::vector<int>& errorsOf(Call call) {
    static const std::vector<int> reading{EIO, EACCES};
    static const std::vector<int> creating{ENOSPC, EDQUOT, EROFS, EIO};
    static const std::vector<int> writing{ENOSPC, EDQUOT, EIO};
    static const std::vector<int> syncing{EIO, ENOSPC, EDQUOT};
    static const std::vector<int> changing{EROFS, EIO};
    static const std::vector<int> onlyIO{EIO};
    switch (call) {
        case Call::open:
        case Call::stat:
            return reading;
        case Call::create:
        case Call::mkdir:
        case Call::link:
        case Call::rename:
            return creating;
        case Call::write:
            return writing;
        case Call::sync:
            return syncing;
        case Call::chmod:
        case Call::unlink:
            return changing;
        case Call::read:
        case Call::close:
        case Call::syncDirectory:
            break;
    }
    return onlyIO;
}

int before(Call call, std::string_view macPath) {
    if (!armed.load(std::memory_order_relaxed)) return 0;
    auto fault = matching(call, macPath);
    if (!fault) return 0;
    switch (fault->action) {
        case Fault::Action::killBefore:
            endNow();
        case Fault::Action::killAfter: {
            std::lock_guard lock(mutex);
            killAfterPending = true;
            return 0;
        }
        case Fault::Action::fail:
            break;
    }
    return fault->number;
}

void after(Call call, std::string_view macPath) {
    if (!armed.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(mutex);
    if (killAfterPending && planned->call == call && planned->macPath == macPath) endNow();
}

std::string planLine(const Fault& fault) {
    std::string action = fault.action == Fault::Action::fail ? "fail " + errorName(fault.number)
                         : fault.action == Fault::Action::killBefore ? "kill-before"
                                                                     : "kill-after";
    return std::string(name(fault.call)) + " " + std::to_string(fault.occurrence) + " " + action +
           " " + fault.macPath;
}

void armFromSimulatedMac() {
    const std::string host = paths::map(planFile);
    Descriptor fd(::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return;
    auto text = readToEnd(fd.get(), 4096);
    ::unlink(host.c_str());
    if (!text) return;
    std::string line = text->substr(0, text->find('\n'));
    std::lock_guard lock(mutex);
    if (line == "trace") {
        tracing = true;
    } else {
        planned = parsed(line);
        if (!planned) return;
        fromPlan = true;
    }
    armed.store(true);
}

namespace testing {

void set(std::optional<Fault> fault) {
    std::lock_guard lock(mutex);
    planned = std::move(fault);
    plannedMet = false;
    killAfterPending = false;
    seen.clear();
    armed.store(planned.has_value() || tracing || recording);
}

void record(bool on) {
    std::lock_guard lock(mutex);
    recording = on;
    calls.clear();
    armed.store(planned.has_value() || tracing || recording);
}

std::vector<std::pair<Call, std::string>> recorded() {
    std::lock_guard lock(mutex);
    return calls;
}

bool met() {
    std::lock_guard lock(mutex);
    return plannedMet;
}

}  // namespace testing

}  // namespace ulvex::platform::fs::faults
