#include "platform/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "support/PrivateTree.h"

namespace ulvex::platform::paths {
namespace {

// An empty directory of this run's own, gone with the test.
struct ScratchRoot {
    explicit ScratchRoot(const std::string& stem) : tree(stem), path(tree.path()) {
        EXPECT_FALSE(path.empty()) << tree.error();
    }
    testing::PrivateTree tree;
    std::string path;
};

TEST(Paths, TheHostRootIsRefusedWithAWayOut) {
    auto set = setSystemRoot("/");
    ASSERT_FALSE(set.has_value());
    EXPECT_NE(set.error().message.find("ulvex-sim init"), std::string::npos);
    // "/." and "//" are the host's root too.
    EXPECT_FALSE(setSystemRoot("//").has_value());
    EXPECT_FALSE(setSystemRoot("/tmp/..").has_value());
}

TEST(Paths, MapAndUnmapAreInverseInsideTheRoot) {
    ScratchRoot scratch("paths-test");
    const std::string& root = scratch.path;
    ASSERT_TRUE(setSystemRoot(root + "/").has_value());
    EXPECT_EQ(map("/etc/pf.conf"), root + "/etc/pf.conf");
    EXPECT_EQ(unmap(root + "/etc/pf.conf"), "/etc/pf.conf");
    // Outside the root, or a sibling whose name merely begins like it: shown as it is.
    EXPECT_EQ(unmap("/usr/bin/env"), "/usr/bin/env");
    EXPECT_EQ(unmap(root + "-other/x"), root + "-other/x");
}

TEST(Paths, ConfigureFallsBackToTheEnvironment) {
    ScratchRoot scratch("paths-env");
    const std::string& root = scratch.path;
    ::setenv("ULVEX_SYSTEM_ROOT", root.c_str(), 1);
    EXPECT_TRUE(configure(std::nullopt).has_value());
    EXPECT_EQ(systemRoot(), root);
    ::unsetenv("ULVEX_SYSTEM_ROOT");
    EXPECT_FALSE(configure(std::nullopt).has_value());
}

}  // namespace
}  // namespace ulvex::platform::paths
