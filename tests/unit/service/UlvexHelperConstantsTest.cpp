#include "service/UlvexHelperConstants.h"

#include <gtest/gtest.h>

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
