#include "support/InstalledCopy.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "support/Launch.h"
#include "support/PrivateTree.h"
#include "support/TestPaths.h"

namespace ulvex::bench {
namespace {

const std::string rootFlag = "--installed-root=";
const std::string lockFlag = "--installed-lock=";
std::string root;
// Removed at exit, or by the next fixture once this process is gone.
std::unique_ptr<testing::PrivateTree> tree;

int run(const std::vector<std::string>& command) {
    return testing::runToEnd({.command = command});
}

}  // namespace

std::optional<int> runFromInstalledCopy(int& argc, char**& argv, const std::string& name) {
    if (argc >= 3 && std::string(argv[1]).starts_with(rootFlag) &&
        std::string(argv[2]).starts_with(lockFlag)) {
        root = std::string(argv[1]).substr(rootFlag.size());
        const int lock = std::atoi(argv[2] + lockFlag.size());
        tree = std::make_unique<testing::PrivateTree>(
            std::filesystem::path(root).parent_path().string(), lock);
        argv[2] = argv[0];
        argv += 2;
        argc -= 2;
        return std::nullopt;
    }
    // The hostile load runs as uid 501 and must reach the copy too; nobody else may.
    auto made =
        std::make_unique<testing::PrivateTree>(name + "-bench", testing::Reach::secondAccounts);
    if (made->path().empty()) {
        std::fprintf(stderr, "%s\n", made->error().c_str());
        return 1;
    }
    std::string mac = made->path() + "/root";
    std::string installed = mac + "/Applications/" + name + "_bench";
    if (run({testing::buildPath("ulvex-sim"), "init", mac}) != 0) return 1;
    std::filesystem::create_directories(mac + "/Applications");
    std::filesystem::copy_file("/proc/self/exe", installed);
    if (run({testing::buildPath("ulvex-sim"), "sign", mac, installed}) != 0) return 1;
    // The copy goes on holding the tree's lock: it is this process after exec.
    const int lock = made->lockDescriptor();
    if (fcntl(lock, F_SETFD, 0) != 0) return 1;
    std::vector<std::string> arguments{installed, rootFlag + mac, lockFlag + std::to_string(lock)};
    arguments.insert(arguments.end(), argv + 1, argv + argc);
    std::vector<char*> pointers;
    for (auto& argument : arguments)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    execv(installed.c_str(), pointers.data());
    std::perror("cannot run the installed copy");
    return 1;
}

const std::string& installedRoot() {
    return root;
}

void removeInstalledMac() {
    tree.reset();
}

int runInstalledBenchmarks(int argc, char** argv, const std::string& name) {
    if (auto status = runFromInstalledCopy(argc, argv, name)) return *status;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace ulvex::bench
