#include "support/SigningMac.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "platform/paths.h"
#include "support/Launch.h"
#include "support/TestPaths.h"

namespace ulvex::testing {

int runToCompletion(const std::string& path, const std::vector<std::string>& arguments) {
    LaunchSpec spec{.command = {path}};
    spec.command.insert(spec.command.end(), arguments.begin(), arguments.end());
    return runToEnd(spec);
}

SigningMac::SigningMac() : tree_(std::make_unique<PrivateTree>("signing")) {
    if (tree_->path().empty()) {
        error_ = tree_->error();
        return;
    }
    std::string root = tree_->path() + "/root";
    if (int status = runToCompletion(buildPath("ulvex-sim"), {"init", root}); status != 0) {
        error_ = "ulvex-sim init exited " + std::to_string(status);
        return;
    }
    if (auto set = platform::paths::setSystemRoot(root); !set) {
        error_ = set.error().message;
        return;
    }
    root_ = root;
}

SigningMac::~SigningMac() = default;

bool SigningMac::admitSecondAccounts() {
    return tree_->admit(Reach::secondAccounts) && ::chmod(root_.c_str(), 0755) == 0;
}

std::string SigningMac::install(const std::string& program, const std::string& as) const {
    std::filesystem::create_directories(root_ + "/Applications");
    std::string path = root_ + "/Applications/" + as;
    std::filesystem::copy_file(testProgram(program), path,
                               std::filesystem::copy_options::overwrite_existing);
    return path;
}

int SigningMac::sign(const std::string& executable,
                     const std::vector<std::string>& arguments) const {
    std::vector<std::string> all{"sign", root_, executable};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return runToCompletion(buildPath("ulvex-sim"), all);
}

}  // namespace ulvex::testing
