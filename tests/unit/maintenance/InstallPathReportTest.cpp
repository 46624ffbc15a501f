#include "maintenance/InstallPathReport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/log.h"
#include "platform/paths.h"
#include "service/UlvexHelperConstants.h"

namespace ulvex::maintenance {
namespace {

namespace stdfs = std::filesystem;

const std::string& installDirectory = UlvexHelperConstants::installDirectory;
const std::string& bundle = UlvexHelperConstants::helperBundlePath;

class InstallPathReportTest : public ::testing::Test {
  public:
    void SetUp() override {
        char pattern[] = "/tmp/ulvex-installpath-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        for (const std::string& dir :
             {std::string("/Library"), std::string("/Library/PrivilegedHelperTools"),
              installDirectory, bundle}) {
            ASSERT_EQ(::mkdir(host(dir).c_str(), 0755), 0) << dir;
            ASSERT_EQ(::chmod(host(dir).c_str(), 0755), 0);
            ASSERT_EQ(::lchown(host(dir).c_str(), 0, 0), 0);
        }
        ASSERT_TRUE(platform::paths::setSystemRoot(root_));
        capture_ = std::make_shared<platform::log::CaptureSink>();
        sink_.emplace(platform::log::scopedSink(capture_));
    }
    // The test runs TearDown and SetUp between its cases: the sink is put back here, before
    // SetUp captures the next one.
    void TearDown() override {
        sink_.reset();
        stdfs::remove_all(root_);
    }
    std::string host(const std::string& macPath) const { return root_ + macPath; }

    std::string root_;
    std::shared_ptr<platform::log::CaptureSink> capture_;
    std::optional<platform::log::ScopedSink> sink_;
};

TEST_F(InstallPathReportTest, LogsOneLineNamingTheFirstUnsoundComponent) {
    struct Case {
        const char* name;
        std::function<void(const InstallPathReportTest&)> change;
        platform::log::Level level;
        std::string line;
    };
    const auto chmodOf = [](const std::string& macPath, mode_t mode) {
        return [=](const InstallPathReportTest& t) {
            ASSERT_EQ(::chmod(t.host(macPath).c_str(), mode), 0);
        };
    };
    const std::string replaceable =
        " — this bundle can be replaced and launchd would run the replacement as root";
    const Case cases[] = {
        {"sound, the root itself not examined",
         [](const InstallPathReportTest& t) { ::chmod(t.root_.c_str(), 0777); },
         platform::log::Level::Info,
         "install path: every component root-owned and not group/other-writable — " + bundle},
        {"install directory missing",
         [](const InstallPathReportTest& t) { stdfs::remove_all(t.host(installDirectory)); },
         platform::log::Level::Error, "install path: cannot stat " + installDirectory},
        {"tools directory group-writable, later components not examined",
         [&](const InstallPathReportTest& t) {
             chmodOf("/Library/PrivilegedHelperTools", 0775)(t);
             ::lchown(t.host(bundle).c_str(), 501, 20);
         },
         platform::log::Level::Error,
         "install path: /Library/PrivilegedHelperTools is writable by group or other" +
             replaceable},
        {"install directory a root-owned symlink to a sound directory",
         [](const InstallPathReportTest& t) {
             stdfs::rename(t.host(installDirectory), t.host("/Library/elsewhere"));
             stdfs::create_directory_symlink(t.host("/Library/elsewhere"),
                                             t.host(installDirectory));
         },
         platform::log::Level::Error,
         "install path: " + installDirectory +
             " is a SYMLINK — root is executing through an interposition point"},
        {"bundle owned by 501",
         [](const InstallPathReportTest& t) { ::lchown(t.host(bundle).c_str(), 501, 0); },
         platform::log::Level::Error,
         "install path: " + bundle +
             " is owned by uid 501, not root — this bundle can be replaced without sudo and "
             "launchd would run the replacement as root"},
        {"sticky 1775 is still group-writable", chmodOf("/Library", 01775),
         platform::log::Level::Error,
         "install path: /Library is writable by group or other" + replaceable},
        {"bundle writable by others", chmodOf(bundle, 0757), platform::log::Level::Error,
         "install path: " + bundle + " is writable by group or other" + replaceable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.change(*this);
        reportInstallPathIntegrity();
        auto entries = capture_->entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].level, c.level);
        EXPECT_EQ(entries[0].category, "HardKill");
        EXPECT_EQ(entries[0].message, c.line);
    }
}

}  // namespace
}  // namespace ulvex::maintenance
