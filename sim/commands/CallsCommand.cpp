// ulvex-sim calls ROOT [--clear]: every tool call so far, one JSON object a line.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <iostream>

#include "commands/CommandSupport.h"
#include "core/CallLog.h"
#include "core/Registry.h"

namespace ulvex::sim {
namespace {

int callsCommand(const std::vector<std::string>& args) {
    if (args.empty() || args.size() > 2 || (args.size() == 2 && args[1] != "--clear")) {
        std::cerr << "usage: ulvex-sim calls ROOT [--clear]\n";
        return 2;
    }
    auto root = openRoot("calls", args[0]);
    if (!root) return 1;
    std::string path = callLogPath(*root);
    if (args.size() == 2) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return 1;
        ::flock(fd, LOCK_EX);
        int status = ::ftruncate(fd, 0) == 0 ? 0 : 1;
        ::close(fd);
        return status;
    }
    std::ifstream in(path, std::ios::binary);
    std::cout << in.rdbuf();
    return 0;
}

const CommandRegistration command("calls", "calls ROOT [--clear]       every tool call so far",
                                  callsCommand);

}  // namespace
}  // namespace ulvex::sim
