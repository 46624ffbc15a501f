// Trusted program records and access objects of keychain items.
#include <climits>
#include <cstdlib>

#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/security_keychain.h"

namespace ulvex::platform::security {

Result<TrustedApplication> TrustedApplication::createFromPath(std::string_view macPath) {
    if (macPath.empty() || macPath.front() != '/') return failWith<OSStatus>(errSecParam);
    // The record names what the path leads to, as the system would find it again; a link out
    // of the system root leads nowhere the simulated Mac has.
    std::string hostPath = paths::map(macPath);
    char resolved[PATH_MAX];
    if (::realpath(hostPath.c_str(), resolved) == nullptr) {
        return failWith<OSStatus>(errSecCSStaticCodeNotFound);
    }
    std::string recorded = paths::unmap(resolved);
    if (recorded.empty() || recorded.front() != '/' || recorded == resolved) {
        return failWith<OSStatus>(errSecCSStaticCodeNotFound);
    }
    std::string name = recorded.substr(recorded.rfind('/') + 1);
    Bytes data(recorded.begin(), recorded.end());
    data.push_back(0);
    data.insert(data.end(), name.begin(), name.end());
    return TrustedApplication(std::move(data));
}

std::vector<ACL> Access::matchingACLList(std::string_view authorization) const {
    std::vector<ACL> matching;
    for (const auto& entry : entries) {
        for (const auto& granted : entry.authorizations) {
            if (granted == authorization) {
                matching.push_back(entry);
                break;
            }
        }
    }
    return matching;
}

Result<Access> createAccess(std::string_view descriptor, std::vector<TrustedApplication> trusted) {
    Access access;
    access.descriptor = std::string(descriptor);
    access.entries.push_back(
        {{std::string(kSecACLAuthorizationEncrypt)}, std::nullopt, std::string(descriptor)});
    access.entries.push_back(
        {{std::string(kSecACLAuthorizationDecrypt), std::string(kSecACLAuthorizationDerive),
          std::string(kSecACLAuthorizationExportClear),
          std::string(kSecACLAuthorizationExportWrapped), std::string(kSecACLAuthorizationMAC),
          std::string(kSecACLAuthorizationSign)},
         std::move(trusted),
         std::string(descriptor)});
    access.entries.push_back({{std::string(kSecACLAuthorizationChangeACL)},
                              std::vector<TrustedApplication>{},
                              std::string(descriptor)});
    return access;
}

}  // namespace ulvex::platform::security
