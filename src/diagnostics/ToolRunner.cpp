#include "diagnostics/ToolRunner.h"

#include <mutex>

#include "service/ProcessRunner.h"

namespace ulvex::diagnostics {
namespace {

std::mutex runnerMutex;
testing::ProcessRunner& installedRunner() {
    static testing::ProcessRunner runner;
    return runner;
}

}  // namespace

BoundedProcess::Result runTool(const std::string& path, const std::vector<std::string>& arguments,
                               double timeout) {
    testing::ProcessRunner runner;
    {
        std::lock_guard lock(runnerMutex);
        runner = installedRunner();
    }
    if (runner) return runner(path, arguments, std::nullopt, timeout);
    return service::runProcess(path, arguments, std::nullopt, timeout);
}

namespace testing {

ProcessRunner setProcessRunner(ProcessRunner runner) {
    std::lock_guard lock(runnerMutex);
    auto previous = std::move(installedRunner());
    installedRunner() = std::move(runner);
    return previous;
}

}  // namespace testing

}  // namespace ulvex::diagnostics
