// The first init step: the directories of a stock Mac and a symlink to ulvex-sim for every
// tool the simulated Mac provides.
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "core/Registry.h"

namespace ulvex::sim {
namespace {

int layOut(const std::string& root) {
    namespace stdfs = std::filesystem;
    std::error_code ec;
    for (const char* dir :
         {"/sbin", "/bin", "/usr/bin", "/usr/sbin", "/usr/libexec", "/etc", "/private/var/sim",
          "/var/run", "/Library/Application Support", "/Library/LaunchDaemons",
          "/Library/PrivilegedHelperTools", "/Library/Keychains", "/tmp"}) {
        stdfs::create_directories(root + dir, ec);
        if (ec) {
            std::cerr << "ulvex-sim init: cannot create " << dir << ": " << ec.message() << "\n";
            return 1;
        }
    }
    stdfs::permissions(root + "/tmp", stdfs::perms::all | stdfs::perms::sticky_bit, ec);
    stdfs::path self = stdfs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        std::cerr << "ulvex-sim init: cannot find its own executable: " << ec.message() << "\n";
        return 1;
    }
    for (const auto& tool : toolPaths()) {
        stdfs::path link = root + tool;
        stdfs::create_directories(link.parent_path(), ec);
        stdfs::remove(link, ec);
        stdfs::create_symlink(self, link, ec);
        if (ec) {
            std::cerr << "ulvex-sim init: cannot install " << tool << ": " << ec.message() << "\n";
            return 1;
        }
    }
    return 0;
}

const InitStepRegistration layout(0, "layout", layOut);

}  // namespace
}  // namespace ulvex::sim
