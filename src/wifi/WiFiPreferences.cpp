// setWiFiPower and addPreferredWiFiNetwork: one networksetup call each, after the checks.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netconfig/Validators.h"
#include "platform/sysconfig.h"
#include "service/HelperService.h"
#include "service/ProcessRunner.h"
#include "service/ReplyOutcome.h"
#include "service/UlvexHelperConstants.h"

namespace ulvex {
namespace {

bool isAcceptedSecurityType(std::string_view type) {
    const auto& accepted = UlvexHelperConstants::wifiSecurityTypes;
    return std::find(accepted.begin(), accepted.end(), type) != accepted.end();
}

// networksetup's Wi-Fi verbs take a device or hardware port ("Usage: networksetup
// -setairportpower <device name> <on off>"), not a service name: a service the user renamed no
// longer matches its port. The service's Wi-Fi device, from the configured services; a name
// that is no Wi-Fi service (a device, a port, an unknown name) goes to the tool as it is.
std::string wifiDeviceFor(const std::string& serviceName) {
    auto store =
        platform::sysconfig::current()->dynamicStoreCreate(UlvexHelperConstants::machServiceName);
    auto found = store ? store->copyMultiple({}, {"Setup:/Network/Service/[^/]+",
                                                  "Setup:/Network/Service/[^/]+/Interface"})
                       : std::nullopt;
    if (!found || !found->is_object()) return serviceName;
    for (const auto& [key, service] : found->items()) {
        if (key.ends_with("/Interface") || !service.is_object() ||
            service.value("UserDefinedName", std::string()) != serviceName)
            continue;
        auto interface = found->find(key + "/Interface");
        if (interface == found->end() || !interface->is_object()) continue;
        auto device = interface->value("DeviceName", std::string());
        if (interface->value("Hardware", std::string()) == "AirPort" && !device.empty())
            return device;
    }
    return serviceName;
}

// Runs networksetup: the success line, or the failure logged with `failedFormat` and answered
// with the tool's words.
service::BoolOutcome ranNetworksetup(const std::vector<std::string>& arguments,
                                     platform::log::Format<std::string> failedFormat,
                                     service::LogLine succeeded) {
    auto ran = service::runNetworksetup(arguments);
    if (!ran) {
        return service::outcome::failed(service::LogLine::error(failedFormat, ran.error().message),
                                        ran.error().message);
    }
    return service::outcome::succeeded({std::move(succeeded)});
}

service::BoolOutcome wifiPowerOutcome(const std::string& serviceName, bool on) {
    if (!netconfig::isValidServiceName(serviceName))
        return service::outcome::refused("Invalid serviceName: " + serviceName);
    const std::string value = on ? "on" : "off";
    return ranNetworksetup({"-setairportpower", wifiDeviceFor(serviceName), value},
                           "setWiFiPower failed: %{public}s",
                           service::LogLine::notice("set Wi-Fi power for %{public}s → %{public}s",
                                                    serviceName, value));
}

service::BoolOutcome preferredWiFiOutcome(const std::string& serviceName, const std::string& ssid,
                                          const std::string& securityType,
                                          const std::string& password) {
    using service::outcome::refused;
    if (!netconfig::isValidServiceName(serviceName))
        return refused("Invalid serviceName: " + serviceName);
    if (!netconfig::isValidSSID(ssid)) return refused("Invalid SSID: " + ssid);
    if (!isAcceptedSecurityType(securityType))
        return refused("Invalid securityType: " + securityType);
    std::vector<std::string> arguments = {"-addpreferredwirelessnetworkatindex",
                                          wifiDeviceFor(serviceName), ssid, "0", securityType};
    // networksetup takes the password only as an argument, so it shows in a process listing
    // while the tool runs. It goes into no log line and no message of ours: the lines below
    // name the SSID and the security type only.
    if (!password.empty()) arguments.push_back(password);
    return ranNetworksetup(arguments, "addPreferredWiFiNetwork failed: %{public}s",
                           service::LogLine::notice("added preferred Wi-Fi %{public}s (%{public}s)",
                                                    ssid, securityType));
}

}  // namespace

void HelperService::setWiFiPower(std::string serviceName, bool on, BoolReply reply) {
    wifiPowerOutcome(serviceName, on).report(log, reply);
}

void HelperService::addPreferredWiFiNetwork(std::string serviceName, std::string ssid,
                                            std::string securityType, std::string password,
                                            BoolReply reply) {
    preferredWiFiOutcome(serviceName, ssid, securityType, password).report(log, reply);
}

}  // namespace ulvex
