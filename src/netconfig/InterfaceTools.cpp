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

}  // namespace

Expected<void> runInterfaceTool(const std::string& path, const std::vector<std::string>& arguments,
                                double budget, const std::string& label) {
    auto run = service::runTool({path, arguments, std::nullopt, budget});
    if (!run) return fail(run.error().sentence(label));
    return {};
}

Expected<void> setMTUWithIfconfig(const std::string& bsdName, std::int64_t mtu) {
    const std::string value = std::to_string(mtu);
    const std::string label = "ifconfig " + bsdName + " mtu " + value;
    auto run =
        service::runTool({"/sbin/ifconfig", {bsdName, "mtu", value}, std::nullopt, ifconfigBudget});
    if (!run) return fail(run.error().sentence(label));
    auto warning = run->words();
    if (warning.empty()) return {};
    auto status = service::runTool({"/sbin/ifconfig", {bsdName}, std::nullopt, ifconfigBudget});
    auto now = status ? shownMTU(status->out) : std::nullopt;
    if (now && *now == mtu) return {};
    std::string keeps = now ? " (" + bsdName + " keeps MTU " + std::to_string(*now) + ")"
                            : " (its MTU could not be read back)";
    return fail(label + " was refused" + keeps + ": " + warning);
}

}  // namespace ulvex::netconfig
