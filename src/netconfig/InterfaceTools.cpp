#include "netconfig/InterfaceTools.h"

#include "service/ProcessRunner.h"

namespace ulvex::netconfig {

std::optional<std::string> runInterfaceTool(const std::string& path,
                                            const std::vector<std::string>& arguments,
                                            double budget, const std::string& label) {
    auto result = service::runProcess(path, arguments, std::nullopt, budget);
    if (result.code == 0) return std::nullopt;
    std::string message = label + " exited " + std::to_string(result.code);
    auto detail = service::failureWords(result);
    if (!detail.empty()) message += ": " + detail;
    return message;
}

}  // namespace ulvex::netconfig
