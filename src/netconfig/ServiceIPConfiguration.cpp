// applyIPv4 and applyIPv6: a service's IP configuration by mode, through one networksetup call.
#include <optional>
#include <string>
#include <vector>

#include "netconfig/Validators.h"
#include "service/HelperService.h"
#include "service/ProcessRunner.h"
#include "service/ReplyOutcome.h"

namespace ulvex {
namespace {

using service::LogLine;

// The tool's arguments for a request (the service name first, then what the mode needs), or its
// refusal.
using Plan = Expected<std::vector<std::string>>;

Plan planned(std::vector<std::string> arguments) {
    return arguments;
}
Plan refuse(std::string message) {
    return ulvex::fail(std::move(message));
}

Plan ipv4Plan(const std::string& serviceName, const std::string& mode, const std::string& ip,
              const std::string& subnetMask, const std::string& router) {
    using namespace netconfig;
    if (!isValidServiceName(serviceName)) return refuse("Invalid serviceName: " + serviceName);
    if (mode == "dhcp") return planned({"-setdhcp", serviceName});
    if (mode == "dhcpWithManualAddress") {
        if (!isValidIPv4(ip)) return refuse("Invalid IPv4 address: " + ip);
        return planned({"-setmanualwithdhcprouter", serviceName, ip});
    }
    if (mode == "manual") {
        if (!isValidIPv4(ip)) return refuse("Invalid IPv4 address: " + ip);
        if (!isValidIPv4(router)) return refuse("Invalid IPv4 router: " + router);
        if (!isValidIPv4SubnetMask(subnetMask)) return refuse("Invalid subnet mask: " + subnetMask);
        return planned({"-setmanual", serviceName, ip, dottedIPv4SubnetMask(subnetMask), router});
    }
    if (mode == "off") return planned({"-setnetworkserviceenabled", serviceName, "off"});
    return refuse("Unknown IPv4 mode: " + mode);
}

Plan ipv6Plan(const std::string& serviceName, const std::string& mode, const std::string& router,
              const std::string& address, std::int64_t prefixLength) {
    using namespace netconfig;
    if (!isValidServiceName(serviceName)) return refuse("Invalid serviceName: " + serviceName);
    if (mode == "automatic") return planned({"-setv6automatic", serviceName});
    if (mode == "manual") {
        if (!isValidIPv6(address)) return refuse("Invalid IPv6 address: " + address);
        if (!isValidIPv6(router)) return refuse("Invalid IPv6 router: " + router);
        if (prefixLength < 0 || prefixLength > 128)
            return refuse("Invalid IPv6 prefix length: " + std::to_string(prefixLength));
        return planned(
            {"-setv6manual", serviceName, address, std::to_string(prefixLength), router});
    }
    if (mode == "linkLocalOnly") return planned({"-setv6linklocal", serviceName});
    if (mode == "off") return planned({"-setv6off", serviceName});
    return refuse("Unknown IPv6 mode: " + mode);
}

// A request's log lines: "applyIPv4 MODE failed: WHY", "applyIPv4 MODE on SERVICE succeeded".
struct LogFormats {
    platform::log::Format<std::string, std::string> failed;     // mode, error message
    platform::log::Format<std::string, std::string> succeeded;  // mode, service name
};

service::BoolOutcome carriedOut(const LogFormats& formats, const std::string& mode,
                                const std::string& serviceName, const Plan& plan) {
    if (!plan) return service::outcome::refused(plan.error().message);
    auto ran = service::runNetworksetup(*plan);
    if (!ran) {
        return service::outcome::failed(LogLine::error(formats.failed, mode, ran.error().message),
                                        ran.error().message);
    }
    return service::outcome::succeeded({LogLine::notice(formats.succeeded, mode, serviceName)});
}

}  // namespace

void HelperService::applyIPv4(std::string serviceName, std::string mode, std::string ip,
                              std::string subnetMask, std::string router, BoolReply reply) {
    const LogFormats formats{"applyIPv4 %{public}s failed: %{public}s",
                             "applyIPv4 %{public}s on %{public}s succeeded"};
    carriedOut(formats, mode, serviceName, ipv4Plan(serviceName, mode, ip, subnetMask, router))
        .report(log, reply);
}

void HelperService::applyIPv6(std::string serviceName, std::string mode, std::string router,
                              std::string address, std::int64_t prefixLength, BoolReply reply) {
    const LogFormats formats{"applyIPv6 %{public}s failed: %{public}s",
                             "applyIPv6 %{public}s on %{public}s succeeded"};
    carriedOut(formats, mode, serviceName,
               ipv6Plan(serviceName, mode, router, address, prefixLength))
        .report(log, reply);
}

}  // namespace ulvex
