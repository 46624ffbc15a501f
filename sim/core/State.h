#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/expected.h"

// The simulated Mac's machine state: one JSON record per facility ("pf", "faults", "net", …)
// in ROOT/private/var/sim/FACILITY.json. Many tool processes run at once, so every change is a
// read-modify-write under an exclusive flock on FACILITY.lock, and every record is replaced
// whole (temporary file, fsync, rename, fsync of the directory): a reader that takes no lock
// sees the old record or the new one, never a torn file.
namespace ulvex::sim {

// ROOT/private/var/sim (host path; ROOT is the simulated Mac's directory on this machine).
std::string stateDirectory(const std::string& root);

// The record as last written; null when the facility has none yet or it cannot be decoded.
nlohmann::json readState(const std::string& root, const std::string& facility);

// Every facility that has a record, by name.
std::vector<std::string> stateFacilities(const std::string& root);

// A facility's record held under its lock for as long as this object lives. Changes made to
// value() reach the disk only through commit().
class LockedState {
  public:
    // The record under its lock, or why the lock could not be taken.
    static Expected<LockedState> take(const std::string& root, const std::string& facility);
    ~LockedState();
    LockedState(LockedState&& other) noexcept;
    LockedState(const LockedState&) = delete;
    LockedState& operator=(const LockedState&) = delete;
    LockedState& operator=(LockedState&&) = delete;

    nlohmann::json& value() { return value_; }
    [[nodiscard]] Expected<void> commit();

  private:
    LockedState(std::string root, std::string facility, int lockFd);

    std::string root_;
    std::string facility_;
    int lockFd_ = -1;
    nlohmann::json value_;
};

// One locked read-modify-write; `change` edits the record in place (null when there is none).
[[nodiscard]] Expected<void> updateState(const std::string& root, const std::string& facility,
                                         const std::function<void(nlohmann::json&)>& change);

// Whole-file replacement of any file under the simulated Mac, written like a record.
[[nodiscard]] Expected<void> writeFileAtomically(const std::string& hostPath,
                                                 const std::string& contents);

// The simulated Mac's boot time, seconds since 1970, kept in the boot-time file of
// platform/sim_records.h (read by platform::kernel::bootTime()). Absent when the root supplies
// none.
std::optional<long long> readBootTime(const std::string& root);
[[nodiscard]] Expected<void> writeBootTime(const std::string& root, long long seconds);

}  // namespace ulvex::sim
