#include "netconfig/InterfaceTools.h"

#include "platform/text.h"
#include "service/ProcessRunner.h"

namespace ulvex::netconfig {
namespace {

// The MTU in ifconfig's status line ("utun1: flags=8051<UP,…> mtu 1380").
std::optional<std::int64_t> shownMTU(const std::string& status) {
    auto at = status.find(" mtu ");
    if (at == std::string::npos) return std::nullopt;
    auto digits = status.substr(at + 5);
    digits = digits.substr(0, digits.find_first_not_of("0123456789"));
    if (digits.empty() || digits.size() > 6) return std::nullopt;
    return platform::text::decimal<std::uint32_t>(digits);
}

Expected<void> exitedFailure(const std::string& label, const BoundedProcess::Result& result) {
    std::string message = label + " exited " + std::to_string(result.code);
    auto detail = service::failureWords(result);
    if (!detail.empty()) message += ": " + detail;
    return fail(message);
}

}  // namespace

Expected<void> runInterfaceTool(const std::string& path, const std::vector<std::string>& arguments,
                                double budget, const std::string& label) {
    auto result = service::runProcess(path, arguments, std::nullopt, budget);
    if (result.code == 0) return {};
    return exitedFailure(label, result);
}

Expected<void> setMTUWithIfconfig(const std::string& bsdName, std::int64_t mtu) {
    const std::string value = std::to_string(mtu);
    const std::string label = "ifconfig " + bsdName + " mtu " + value;
    auto result = service::runProcess("/sbin/ifconfig", {bsdName, "mtu", value}, std::nullopt,
                                      ifconfigBudget);
    if (result.code != 0) return exitedFailure(label, result);
    auto warning = service::failureWords(result);
    if (warning.empty()) return {};
    auto status = service::runProcess("/sbin/ifconfig", {bsdName}, std::nullopt, ifconfigBudget);
    auto now = status.code == 0 ? shownMTU(status.out) : std::nullopt;
    if (now && *now == mtu) return {};
    std::string keeps = now ? " (" + bsdName + " keeps MTU " + std::to_string(*now) + ")"
                            : " (its MTU could not be read back)";
    return fail(label + " was refused" + keeps + ": " + warning);
}

}  // namespace ulvex::netconfig
