#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The file-system fault seam: every system call of platform::fs passes through it, so a test can
// make one of them fail with an error number, or end the process just before or after it, the
// way a failing disk or a power cut would. Unarmed it costs one relaxed load a call.
namespace ulvex::platform::fs::faults {

// The system calls of platform::fs, as the seam names them.
enum class Call {
    open,
    read,
    create,
    chmod,
    write,
    sync,
    close,
    rename,
    link,
    syncDirectory,
    unlink,
    mkdir,
    stat
};
std::string_view name(Call call);
std::optional<Call> callNamed(std::string_view name);
// The error numbers that call can return on a failing, full or read-only disk.
const std::vector<int>& errorsOf(Call call);

struct Fault {
    enum class Action { fail, killBefore, killAfter };
    Call call;
    std::string macPath;
    int occurrence = 1;  // the n-th call of `call` on `macPath` in this process
    Action action = Action::fail;
    int number = 0;  // for fail
};

// Decided by fs before each call: the error number to fail it with (0: run it). A killBefore
// fault ends the process here.
int before(Call call, std::string_view macPath);
// After a call that ran: a killAfter fault ends the process here.
void after(Call call, std::string_view macPath);

// The helper's own process on the simulated Mac: when the Mac holds a fault plan (a file the
// test leaves beside the Mac's records), it is taken up and removed, so only this process, and
// not the one that replaces it, meets the fault. A plan is one line: "trace", or
// "CALL OCCURRENCE ACTION [ERRNO-NAME] MACPATH" (ACTION: fail, kill-before, kill-after). With
// "trace" every call is appended to the trace file beside it, one "CALL MACPATH" a line; a
// planned fault appends "met " and its plan line there when it is met.
void armFromSimulatedMac();
// Where the plan and the trace lie, as macOS paths under the system root.
inline constexpr std::string_view planFile = "/private/var/sim/fs-fault";
inline constexpr std::string_view traceFile = "/private/var/sim/fs-calls";

// The plan's line for a fault.
std::string planLine(const Fault& fault);

namespace testing {
// In-process tests: the fault for this process (absent: none); occurrences count from here.
void set(std::optional<Fault> fault);
// Whether the fault set last has been met.
bool met();
// Records every call of this process from now on (false: stops); what was recorded, in order.
void record(bool on);
std::vector<std::pair<Call, std::string>> recorded();
}  // namespace testing

}  // namespace ulvex::platform::fs::faults
