#include "platform/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace ulvex::platform::paths {
namespace {

TEST(Paths, TheHostRootIsRefusedWithAWayOut) {
    auto error = setSystemRoot("/");
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find("ulvex-sim init"), std::string::npos);
    // "/." and "//" are the host's root too.
    EXPECT_TRUE(setSystemRoot("//").has_value());
    EXPECT_TRUE(setSystemRoot("/tmp/..").has_value());
}

TEST(Paths, MapAndUnmapAreInverseInsideTheRoot) {
    std::string root = std::filesystem::temp_directory_path() / "ulvex-paths-test";
    std::filesystem::create_directories(root);
    ASSERT_FALSE(setSystemRoot(root + "/").has_value());
    EXPECT_EQ(map("/etc/pf.conf"), root + "/etc/pf.conf");
    EXPECT_EQ(unmap(root + "/etc/pf.conf"), "/etc/pf.conf");
    // Outside the root, or a sibling whose name merely begins like it: shown as it is.
    EXPECT_EQ(unmap("/usr/bin/env"), "/usr/bin/env");
    EXPECT_EQ(unmap(root + "-other/x"), root + "-other/x");
}

TEST(Paths, ConfigureFallsBackToTheEnvironment) {
    std::string root = std::filesystem::temp_directory_path() / "ulvex-paths-env";
    std::filesystem::create_directories(root);
    ::setenv("ULVEX_SYSTEM_ROOT", root.c_str(), 1);
    EXPECT_FALSE(configure(std::nullopt).has_value());
    EXPECT_EQ(systemRoot(), root);
    ::unsetenv("ULVEX_SYSTEM_ROOT");
    EXPECT_TRUE(configure(std::nullopt).has_value());
}

}  // namespace
}  // namespace ulvex::platform::paths
