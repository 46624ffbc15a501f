#include "netconfig/SetupOwnership.h"

#include "service/UlvexHelperConstants.h"

namespace ulvex::netconfig {

SetupOwnership SetupOwnership::owned(std::set<std::string> names) {
    return SetupOwnership{Owned{std::move(names)}};
}

SetupOwnership SetupOwnership::unreadable(std::string reason) {
    return SetupOwnership{Unreadable{std::move(reason)}};
}

const std::string* SetupOwnership::unreadableReason() const {
    const auto* unreadable = std::get_if<Unreadable>(&answer);
    return unreadable ? &unreadable->reason : nullptr;
}

bool SetupOwnership::owns(const std::string& bsdName) const {
    const auto* owned = std::get_if<Owned>(&answer);
    return owned != nullptr && owned->names.count(bsdName) > 0;
}

namespace {

// Interface types of services that dial or tunnel and own no device of their own (a VPN
// service's entry has a "Type" and no "DeviceName"). PPP over Ethernet names its device and
// so still owns it.
bool ownsNoDevice(const platform::sysconfig::PropertyList& entry) {
    static const std::set<std::string> deviceless{"PPP", "PPTP", "L2TP", "IPSec", "VPN"};
    auto type = entry.find("Type");
    return type != entry.end() && type->is_string() &&
           deviceless.count(type->get<std::string>()) > 0;
}

}  // namespace

SetupOwnership SetupOwnership::resolve(const std::vector<Entry>& entries) {
    std::set<std::string> names;
    for (const auto& [key, value] : entries) {
        if (!value || !value->is_object()) return unreadable(key + ": value unreadable");
        auto device = value->find("DeviceName");
        if (device == value->end() && ownsNoDevice(*value)) continue;
        if (device == value->end() || !device->is_string())
            return unreadable(key + ": no DeviceName");
        if (device->get_ref<const std::string&>().empty())
            return unreadable(key + ": empty DeviceName");
        names.insert(device->get<std::string>());
    }
    return owned(std::move(names));
}

SetupOwnership setupOwnedInterfaces(platform::sysconfig::SystemConfiguration& sc) {
    auto store = sc.dynamicStoreCreate(UlvexHelperConstants::machServiceName);
    if (!store) return SetupOwnership::unreadable("SCDynamicStore unavailable");
    auto found = store->copyMultiple({}, {"Setup:/Network/Service/[^/]+/Interface"});
    if (!found || !found->is_object())
        return SetupOwnership::unreadable("cannot enumerate configured services");
    std::vector<SetupOwnership::Entry> entries;
    for (const auto& [key, value] : found->items()) {
        entries.emplace_back(key, value.is_object() ? std::optional(value) : std::nullopt);
    }
    return SetupOwnership::resolve(entries);
}

SetupOwnership setupOwnedInterfaces() {
    return setupOwnedInterfaces(*platform::sysconfig::current());
}

}  // namespace ulvex::netconfig
