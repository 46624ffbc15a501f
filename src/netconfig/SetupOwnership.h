#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/sysconfig.h"

namespace ulvex::netconfig {

// Which BSD interfaces a configured network service names in its setup entry; or why that
// could not be told. Anything short of a complete, well-formed answer is unreadable; only the
// entry of a service that owns no device (PPP, PPTP, L2TP, IPSec, VPN) may lack a DeviceName.
struct SetupOwnership {
    struct Owned {
        std::set<std::string> names;
    };
    struct Unreadable {
        std::string reason;
    };
    std::variant<Owned, Unreadable> answer;

    static SetupOwnership owned(std::set<std::string> names);
    static SetupOwnership unreadable(std::string reason);

    // The reason, when unreadable.
    const std::string* unreadableReason() const;
    // Whether a service owns the name; false too when the answer is unreadable.
    bool owns(const std::string& bsdName) const;

    // One setup entry: its key and its value when that is a dictionary.
    using Entry = std::pair<std::string, std::optional<platform::sysconfig::PropertyList>>;
    static SetupOwnership resolve(const std::vector<Entry>& entries);
};

// Read fresh from the dynamic store's "Setup:/Network/Service/[^/]+/Interface" entries.
SetupOwnership setupOwnedInterfaces(platform::sysconfig::SystemConfiguration& sc);
SetupOwnership setupOwnedInterfaces();

}  // namespace ulvex::netconfig
