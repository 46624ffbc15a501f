// applyIPv4 and applyIPv6: a service's IP configuration by mode, through one networksetup call.
#include <optional>
#include <string>
#include <vector>

#include "netconfig/Validators.h"
#include "service/HelperService.h"
#include "service/ProcessRunner.h"

namespace ulvex {
namespace {

// The tool's arguments for a request, or its refusal: the service name first, then what the
// mode needs.
struct Plan {
    std::vector<std::string> arguments;
    std::optional<std::string> refusal;
};

Plan refuse(std::string message) {
    return {{}, std::move(message)};
}

Plan ipv4Plan(const std::string& serviceName, const std::string& mode, const std::string& ip,
              const std::string& subnetMask, const std::string& router) {
    using namespace netconfig;
    if (!isValidServiceName(serviceName)) return refuse("Invalid serviceName: " + serviceName);
    if (mode == "dhcp") return {{"-setdhcp", serviceName}, std::nullopt};
    if (mode == "dhcpWithManualAddress") {
        if (!isValidIPv4(ip)) return refuse("Invalid IPv4 address: " + ip);
        return {{"-setmanualwithdhcprouter", serviceName, ip}, std::nullopt};
    }
    if (mode == "manual") {
        if (!isValidIPv4(ip)) return refuse("Invalid IPv4 address: " + ip);
        if (!isValidIPv4(router)) return refuse("Invalid IPv4 router: " + router);
        if (!isValidIPv4SubnetMask(subnetMask)) return refuse("Invalid subnet mask: " + subnetMask);
        return {{"-setmanual", serviceName, ip, dottedIPv4SubnetMask(subnetMask), router},
                std::nullopt};
    }
    if (mode == "off") return {{"-setnetworkserviceenabled", serviceName, "off"}, std::nullopt};
    return refuse("Unknown IPv4 mode: " + mode);
}

Plan ipv6Plan(const std::string& serviceName, const std::string& mode, const std::string& router,
              const std::string& address, std::int64_t prefixLength) {
    using namespace netconfig;
    if (!isValidServiceName(serviceName)) return refuse("Invalid serviceName: " + serviceName);
    if (mode == "automatic") return {{"-setv6automatic", serviceName}, std::nullopt};
    if (mode == "manual") {
        if (!isValidIPv6(address)) return refuse("Invalid IPv6 address: " + address);
        if (!isValidIPv6(router)) return refuse("Invalid IPv6 router: " + router);
        if (prefixLength < 0 || prefixLength > 128)
            return refuse("Invalid IPv6 prefix length: " + std::to_string(prefixLength));
        return {{"-setv6manual", serviceName, address, std::to_string(prefixLength), router},
                std::nullopt};
    }
    if (mode == "linkLocalOnly") return {{"-setv6linklocal", serviceName}, std::nullopt};
    if (mode == "off") return {{"-setv6off", serviceName}, std::nullopt};
    return refuse("Unknown IPv6 mode: " + mode);
}

struct LogFormats {
    platform::log::Format<std::string, std::string> failed;     // mode, error message
    platform::log::Format<std::string, std::string> succeeded;  // mode, service name
};

void carryOut(const platform::log::Logger& log, const LogFormats& formats, const std::string& mode,
              const std::string& serviceName, const Plan& plan,
              const HelperService::BoolReply& reply) {
    if (plan.refusal) {
        reply(false, plan.refusal);
        return;
    }
    auto outcome = service::runNetworksetup(plan.arguments);
    if (!outcome) {
        log.error(formats.failed, mode, outcome.error().message);
        reply(false, outcome.error().message);
        return;
    }
    log.notice(formats.succeeded, mode, serviceName);
    reply(true, std::nullopt);
}

}  // namespace

void HelperService::applyIPv4(std::string serviceName, std::string mode, std::string ip,
                              std::string subnetMask, std::string router, BoolReply reply) {
    carryOut(
        log,
        {"applyIPv4 %{public}s failed: %{public}s", "applyIPv4 %{public}s on %{public}s succeeded"},
        mode, serviceName, ipv4Plan(serviceName, mode, ip, subnetMask, router), reply);
}

void HelperService::applyIPv6(std::string serviceName, std::string mode, std::string router,
                              std::string address, std::int64_t prefixLength, BoolReply reply) {
    carryOut(
        log,
        {"applyIPv6 %{public}s failed: %{public}s", "applyIPv6 %{public}s on %{public}s succeeded"},
        mode, serviceName, ipv6Plan(serviceName, mode, router, address, prefixLength), reply);
}

}  // namespace ulvex
