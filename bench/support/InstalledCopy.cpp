#include "support/InstalledCopy.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "support/TestPaths.h"

extern char** environ;

namespace ulvex::bench {
namespace {

const std::string rootFlag = "--installed-root=";
std::string root;

int run(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (const auto& argument : command)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int status = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 ||
        waitpid(pid, &status, 0) < 0)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::optional<int> runFromInstalledCopy(int& argc, char**& argv, const std::string& name) {
    if (argc >= 2 && std::string(argv[1]).rfind(rootFlag, 0) == 0) {
        root = std::string(argv[1]).substr(rootFlag.size());
        argv[1] = argv[0];
        ++argv;
        --argc;
        return std::nullopt;
    }
    // Other users (a hostile load) must reach the copy too.
    std::string pattern = "/tmp/ulvex-" + name + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr || chmod(pattern.c_str(), 0755) != 0) return 1;
    std::string mac = pattern + "/root";
    std::string installed = mac + "/Applications/" + name + "_bench";
    if (run({testing::buildPath("ulvex-sim"), "init", mac}) != 0) return 1;
    std::filesystem::create_directories(mac + "/Applications");
    std::filesystem::copy_file("/proc/self/exe", installed);
    if (run({testing::buildPath("ulvex-sim"), "sign", mac, installed}) != 0) return 1;
    std::vector<std::string> arguments{installed, rootFlag + mac};
    arguments.insert(arguments.end(), argv + 1, argv + argc);
    std::vector<char*> pointers;
    for (auto& argument : arguments)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    execv(installed.c_str(), pointers.data());
    std::perror("cannot run the installed copy");
    std::filesystem::remove_all(pattern);
    return 1;
}

const std::string& installedRoot() {
    return root;
}

void removeInstalledMac() {
    std::error_code ignored;
    if (!root.empty())
        std::filesystem::remove_all(std::filesystem::path(root).parent_path(), ignored);
}

}  // namespace ulvex::bench
