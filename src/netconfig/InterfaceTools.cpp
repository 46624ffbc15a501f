#include "netconfig/InterfaceTools.h"

#include "service/ProcessRunner.h"

namespace ulvex::netconfig {

Expected<void> runInterfaceTool(const std::string& path, const std::vector<std::string>& arguments,
                                double budget, const std::string& label) {
    auto result = service::runProcess(path, arguments, std::nullopt, budget);
    if (result.code == 0) return {};
    std::string message = label + " exited " + std::to_string(result.code);
    auto detail = service::failureWords(result);
    if (!detail.empty()) message += ": " + detail;
    return fail(message);
}

}  // namespace ulvex::netconfig
