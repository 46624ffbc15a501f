#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// Pure: a LAN isolation request, its form in the main ruleset record, and why one is refused.
namespace ulvex::pf {

// One LAN isolation request as the client sent it.
struct LANIsolationParams {
    std::string interface;
    std::string gatewayV4;
    std::string subnetV4;
    std::vector<std::string> dnsV4;
    std::optional<std::string> gatewayV6;
    std::vector<std::string> subnetsV6;
    std::vector<std::string> dnsV6;

    bool operator==(const LANIsolationParams&) const = default;
};

// The object form kept inside the main ruleset record; "gatewayV6" is omitted when absent.
nlohmann::json encodedJSON(const LANIsolationParams& params);
// Every member but "gatewayV6" is required (it may be missing or null); anything else that does
// not fit gives absent.
std::optional<LANIsolationParams> decodedLANIsolationParams(const nlohmann::json& json);

// Why a LAN isolation request was refused.
class ValidationError {
  public:
    enum class Case {
        invalidInterface,
        invalidGatewayV4,
        invalidSubnetV4,
        gatewayNotInSubnet,
        invalidDNSV4,
        invalidGatewayV6,
        invalidSubnetV6,
        invalidDNSV6,
    };

    static ValidationError invalidInterface(std::string value);
    static ValidationError invalidGatewayV4(std::string value);
    static ValidationError invalidSubnetV4(std::string value);
    static ValidationError gatewayNotInSubnet(std::string gateway, std::string subnet);
    static ValidationError invalidDNSV4(std::string value);
    static ValidationError invalidGatewayV6(std::string value);
    static ValidationError invalidSubnetV6(std::string value);
    static ValidationError invalidDNSV6(std::string value);

    Case kind() const { return kind_; }
    // The offending text; for gatewayNotInSubnet the gateway.
    const std::string& value() const { return value_; }
    // Only for gatewayNotInSubnet.
    const std::string& subnet() const { return subnet_; }

    std::string description() const;

    bool operator==(const ValidationError&) const = default;

  private:
    ValidationError(Case kind, std::string value, std::string subnet = {})
        : kind_(kind), value_(std::move(value)), subnet_(std::move(subnet)) {}

    Case kind_;
    std::string value_;
    std::string subnet_;
};

}  // namespace ulvex::pf
