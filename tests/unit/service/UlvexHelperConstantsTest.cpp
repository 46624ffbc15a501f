#include "service/UlvexHelperConstants.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace ulvex {
namespace {

namespace C = UlvexHelperConstants;

TEST(UlvexHelperConstants, NamesDeriveFromTheProductIdentifier) {
    EXPECT_EQ(C::machServiceName, "com.ulvex.desktop.helper");
    EXPECT_EQ(C::daemonPlistName, "com.ulvex.desktop.helper.plist");
    EXPECT_EQ(C::clientCodeRequirement,
              "anchor apple generic and identifier \"com.ulvex.desktop\" and (certificate "
              "leaf[subject.OU] = \"ULVEXTEAM1\" or certificate "
              "leaf[field.1.2.840.113635.100.6.1.9] /* exists */ or certificate "
              "leaf[field.1.2.840.113635.100.6.1.25.1] /* exists */)");
}

TEST(UlvexHelperConstants, PathsDeriveFromTheProductIdentifier) {
    for (const auto& [derived, expected] :
         std::initializer_list<std::pair<std::string, std::string>>{
             {C::daemonPlistPath, "/Library/LaunchDaemons/com.ulvex.desktop.helper.plist"},
             {C::installDirectory, "/Library/PrivilegedHelperTools/com.ulvex.desktop"},
             {C::helperBundlePath,
              "/Library/PrivilegedHelperTools/com.ulvex.desktop/ULVEX Helper.app"},
             {C::rescueScriptPath,
              "/Library/PrivilegedHelperTools/com.ulvex.desktop/hardkill-deactivate.sh"},
             {C::olderInstallDirectory, "/usr/local/lib/com.ulvex.desktop"},
             {C::stateDirectory, "/Library/Application Support/com.ulvex.desktop"},
             {C::bootScopedTokenFile, "/var/run/com.ulvex.desktop.hardkill.pf-token"},
             {C::blackoutAnchor, "com.apple/999.com.ulvex.desktop"},
             {std::string(C::systemKeychainPath), "/Library/Keychains/System.keychain"},
         }) {
        EXPECT_EQ(derived, expected);
    }
}

TEST(UlvexHelperConstants, VersionNumberIsTheLastPiece) {
    EXPECT_EQ(C::expectedHelperVersionNumber(), "2.10.0");
}

TEST(UlvexHelperConstants, PingBudgets) {
    EXPECT_DOUBLE_EQ(C::dfPingBudgetSeconds(1000), 6.0);
    EXPECT_DOUBLE_EQ(C::dfPingBudgetSeconds(250), 5.25);
    EXPECT_DOUBLE_EQ(C::gatewayPingBudgetSeconds(5, 200, 1000), 7.0);
    EXPECT_DOUBLE_EQ(C::gatewayPingBudgetSeconds(3, 333, 0), 5.999);
}

}  // namespace
}  // namespace ulvex
