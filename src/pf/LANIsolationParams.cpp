#include "pf/LANIsolationParams.h"

namespace ulvex::pf {

nlohmann::json encodedJSON(const LANIsolationParams& params) {
    nlohmann::json json = {
        {"interface", params.interface}, {"gatewayV4", params.gatewayV4},
        {"subnetV4", params.subnetV4},   {"dnsV4", params.dnsV4},
        {"subnetsV6", params.subnetsV6}, {"dnsV6", params.dnsV6},
    };
    if (params.gatewayV6) json["gatewayV6"] = *params.gatewayV6;
    return json;
}

namespace {

std::optional<std::string> textMember(const nlohmann::json& json, const char* name) {
    auto it = json.find(name);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::vector<std::string>> textListMember(const nlohmann::json& json,
                                                       const char* name) {
    auto it = json.find(name);
    if (it == json.end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> list;
    for (const auto& entry : *it) {
        if (!entry.is_string()) return std::nullopt;
        list.push_back(entry.get<std::string>());
    }
    return list;
}

}  // namespace

std::optional<LANIsolationParams> decodedLANIsolationParams(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    auto interface = textMember(json, "interface");
    auto gatewayV4 = textMember(json, "gatewayV4");
    auto subnetV4 = textMember(json, "subnetV4");
    auto dnsV4 = textListMember(json, "dnsV4");
    auto subnetsV6 = textListMember(json, "subnetsV6");
    auto dnsV6 = textListMember(json, "dnsV6");
    if (!interface || !gatewayV4 || !subnetV4 || !dnsV4 || !subnetsV6 || !dnsV6) {
        return std::nullopt;
    }
    std::optional<std::string> gatewayV6;
    if (auto it = json.find("gatewayV6"); it != json.end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        gatewayV6 = it->get<std::string>();
    }
    return LANIsolationParams{*interface, *gatewayV4, *subnetV4, *dnsV4,
                              gatewayV6,  *subnetsV6, *dnsV6};
}

ValidationError ValidationError::invalidInterface(std::string value) {
    return {Case::invalidInterface, std::move(value)};
}
ValidationError ValidationError::invalidGatewayV4(std::string value) {
    return {Case::invalidGatewayV4, std::move(value)};
}
ValidationError ValidationError::invalidSubnetV4(std::string value) {
    return {Case::invalidSubnetV4, std::move(value)};
}
ValidationError ValidationError::gatewayNotInSubnet(std::string gateway, std::string subnet) {
    return {Case::gatewayNotInSubnet, std::move(gateway), std::move(subnet)};
}
ValidationError ValidationError::invalidDNSV4(std::string value) {
    return {Case::invalidDNSV4, std::move(value)};
}
ValidationError ValidationError::invalidGatewayV6(std::string value) {
    return {Case::invalidGatewayV6, std::move(value)};
}
ValidationError ValidationError::invalidSubnetV6(std::string value) {
    return {Case::invalidSubnetV6, std::move(value)};
}
ValidationError ValidationError::invalidDNSV6(std::string value) {
    return {Case::invalidDNSV6, std::move(value)};
}

std::string ValidationError::description() const {
    switch (kind_) {
        case Case::invalidInterface:
            return "Invalid interface name: '" + value_ + "'";
        case Case::invalidGatewayV4:
            return "Invalid IPv4 gateway: '" + value_ + "'";
        case Case::invalidSubnetV4:
            return "Invalid IPv4 subnet (expected A.B.C.D/N): '" + value_ + "'";
        case Case::gatewayNotInSubnet:
            return "Gateway '" + value_ + "' is not inside subnet '" + subnet_ + "'";
        case Case::invalidDNSV4:
            return "Invalid IPv4 DNS server: '" + value_ + "'";
        case Case::invalidGatewayV6:
            return "Invalid IPv6 gateway: '" + value_ + "'";
        case Case::invalidSubnetV6:
            return "Invalid IPv6 prefix (expected addr/N, N 0…128): '" + value_ + "'";
        case Case::invalidDNSV6:
            return "Invalid IPv6 DNS server: '" + value_ + "'";
    }
    return {};
}

}  // namespace ulvex::pf
