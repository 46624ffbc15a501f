#include "platform/fs.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "platform/fs_faults.h"
#include "platform/paths.h"
#include "support/DeepTree.h"
#include "support/PrivateTree.h"

namespace ulvex::platform::fs {
namespace {

class FsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tree_ = ulvex::testing::privateSystemRoot("fs"));
        root_ = tree_->path();
        std::filesystem::create_directories(root_ / "Library");
    }
    void TearDown() override { tree_.reset(); }

    std::unique_ptr<ulvex::testing::PrivateTree> tree_;
    std::filesystem::path root_;
};

TEST_F(FsTest, ConcurrentReaderNeverSeesAPartialFile) {
    const std::string first(256 * 1024, 'a');
    const std::string second(384 * 1024, 'b');
    ASSERT_TRUE(writeAtomic("/Library/record", first, 0600));
    std::atomic<bool> done = false;
    std::atomic<int> reads = 0, torn = 0;
    std::thread reader([&] {
        while (!done) {
            auto contents = readFile("/Library/record");
            ++reads;
            if (!contents || (*contents != first && *contents != second)) ++torn;
        }
    });
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(writeAtomic("/Library/record", i % 2 ? first : second, 0600));
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(reads.load(), 0);
    // No temporary file is left beside the record.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_ / "Library"), {}), 1);
}

TEST_F(FsTest, AFailureIsNeverAbsentAndNamesTheFileAndErrno) {
    auto missing = readFile("/Library/record");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().missing());
    EXPECT_EQ(missing.error().message,
              "/Library/record could not be read: No such file or directory (ENOENT)");
    EXPECT_EQ(present("/Library/record"), false);

    ASSERT_TRUE(writeAtomic("/Library/record", "old", 0600));
    using faults::Call;
    auto failing = [](Call call, int number, int occurrence = 1) {
        faults::testing::set(faults::Fault{call, "/Library/record", occurrence,
                                           faults::Fault::Action::fail, number});
    };
    failing(Call::open, EIO);
    auto unreadable = readFile("/Library/record");
    ASSERT_FALSE(unreadable);
    EXPECT_FALSE(unreadable.error().missing());
    EXPECT_EQ(unreadable.error().number, EIO);
    EXPECT_EQ(unreadable.error().message,
              "/Library/record could not be read: Input/output error (EIO)");
    failing(Call::read, EIO);
    EXPECT_EQ(readFile("/Library/record").error().number, EIO);
    failing(Call::stat, EACCES);
    EXPECT_EQ(present("/Library/record").error().number, EACCES);

    // Every call of a write: the record that was there stays, and nothing is left beside it.
    for (auto [call, number] : {std::pair{Call::create, EROFS},
                                {Call::chmod, EIO},
                                {Call::write, ENOSPC},
                                {Call::sync, EDQUOT},
                                {Call::close, EIO},
                                {Call::rename, ENOSPC}}) {
        SCOPED_TRACE(std::string(faults::name(call)));
        failing(call, number);
        auto written = writeAtomic("/Library/record", "new", 0600);
        EXPECT_TRUE(faults::testing::met());
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message, failureText("/Library/record", "written", number));
        EXPECT_EQ(readFile("/Library/record").value_or("?"), "old");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_ / "Library"), {}), 1);
    }
    // The n-th call is the one that fails.
    failing(Call::unlink, EROFS, 2);
    ASSERT_TRUE(remove("/Library/record"));
    ASSERT_TRUE(writeAtomic("/Library/record", "again", 0600));
    EXPECT_EQ(remove("/Library/record").error().message,
              "/Library/record could not be removed: Read-only file system (EROFS)");
    faults::testing::set(std::nullopt);
}

TEST_F(FsTest, WhatAKilledWriteLeftBehindGoesAtTheNextStart) {
    std::filesystem::create_directories(root_ / "Library/state");
    const std::string own = "hardkill.owner.tmp." + std::to_string(::getpid()) + ".1.2";
    for (const auto& name : {std::string("hardkill.owner.tmp.1.2.3"), own,
                             std::string("hardkill.owner"), std::string("notes.txt.tmp.1.2.3")})
        std::ofstream(root_ / "Library/state" / name) << "x";
    ASSERT_TRUE(removeLeftoverTemporaries("/Library/state", "hardkill."));
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(root_ / "Library/state"))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{own, "hardkill.owner", "notes.txt.tmp.1.2.3"}));
    EXPECT_TRUE(removeLeftoverTemporaries("/Library/none"));
}

TEST_F(FsTest, PermissionsAreAsGivenWhateverTheUmask) {
    mode_t previous = ::umask(077);
    EXPECT_TRUE(writeAtomic("/Library/atomic", "x", 0644));
    EXPECT_TRUE(writeAtomic("/Library/replaced", "x", 0600));
    EXPECT_TRUE(writeAtomic("/Library/replaced", "y", 0644));
    EXPECT_TRUE(writeAtomic("/Library/note", "x", 0640, Outlives::processCrash));
    EXPECT_TRUE(createWithContents("/Library/created", "x", 0666));
    EXPECT_TRUE(createDirectories("/Library/Application Support/deep", 0755));
    ::umask(previous);
    struct Case {
        const char* path;
        mode_t permissions;
    };
    for (const auto& c : {Case{"/Library/atomic", 0644}, Case{"/Library/replaced", 0644},
                          Case{"/Library/note", 0640}, Case{"/Library/created", 0666},
                          Case{"/Library/Application Support", 0755},
                          Case{"/Library/Application Support/deep", 0755}}) {
        SCOPED_TRACE(c.path);
        auto status = lstat(c.path);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->permissions, c.permissions);
    }
    EXPECT_EQ(readFile("/Library/replaced"), "y");
    EXPECT_FALSE(createWithContents("/Library/created", "again", 0600));
    EXPECT_EQ(readFile("/Library/created"), "x");
}

TEST_F(FsTest, AWriteThatFailsPartWayLeavesNoPartialRecord) {
    ASSERT_TRUE(writeAtomic("/Library/record", "old", 0600));
    // Files may grow to 16 bytes only, so writing a longer record fails after its first bytes.
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = previous;
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string big(4096, 'x');
    auto atomicError = writeAtomic("/Library/record", big, 0600);
    auto createError = createWithContents("/Library/created", big, 0600);
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_FALSE(atomicError);
    EXPECT_FALSE(createError);
    EXPECT_EQ(readFile("/Library/record"), "old");
    EXPECT_FALSE(exists("/Library/created"));  // a partial file would count as created
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_ / "Library"), {}), 1);
    EXPECT_TRUE(createWithContents("/Library/created", "whole", 0600));
    EXPECT_EQ(readFile("/Library/created"), "whole");
}

TEST_F(FsTest, RecursiveRemovalNeverFollowsALink) {
    namespace stdfs = std::filesystem;
    stdfs::create_directories(root_ / "outside/keep");
    { std::ofstream(root_ / "outside/keep/file") << "precious"; }
    { std::ofstream(root_ / "outside/lone") << "precious"; }
    stdfs::create_directories(root_ / "Library/tree/sub/deeper");
    { std::ofstream(root_ / "Library/tree/sub/deeper/file") << "doomed"; }
    stdfs::create_directory_symlink(root_ / "outside/keep", root_ / "Library/tree/sub/dirlink");
    stdfs::create_symlink(root_ / "outside/lone", root_ / "Library/tree/filelink");
    stdfs::create_directory_symlink(root_ / "outside", root_ / "Library/toplink");

    EXPECT_TRUE(removeRecursively("/Library/tree"));
    EXPECT_TRUE(removeRecursively("/Library/toplink"));  // the link itself goes, not its target
    EXPECT_TRUE(removeRecursively("/Library/never-was"));
    stdfs::create_directories(root_ / "Library/slashed/sub");
    EXPECT_TRUE(removeRecursively("/Library/slashed/"));
    EXPECT_FALSE(stdfs::exists(root_ / "Library/slashed"));
    EXPECT_FALSE(removeRecursively("/"));  // never the whole root

    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root_ / "Library/tree")));
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root_ / "Library/toplink")));
    EXPECT_TRUE(stdfs::exists(root_ / "outside/keep/file"));
    EXPECT_TRUE(stdfs::exists(root_ / "outside/lone"));
}

// A user who can write into the tree swaps a directory for a link to what it wants removed,
// before the removal opens it or after it emptied it: either way only the link goes.
TEST_F(FsTest, RecursiveRemovalNeverFollowsADirectorySwappedForALinkMidWay) {
    namespace stdfs = std::filesystem;
    const auto outside = root_ / "outside";
    const auto sub = root_ / "Library/tree/sub";
    for (int moment : {1, 2}) {
        SCOPED_TRACE(moment == 1 ? "before it is opened" : "once it is emptied");
        stdfs::create_directories(outside / "keep");
        { std::ofstream(outside / "keep/file") << "precious"; }
        stdfs::create_directories(sub);
        { std::ofstream(sub / "file") << "doomed"; }
        int seen = 0;
        {
            auto step = testing::scopedBeforeRemovalStep([&](const std::string& hostPath) {
                if (hostPath != sub.string() || ++seen != moment) return;
                stdfs::rename(sub, root_ / "Library/aside");
                stdfs::create_directory_symlink(outside / "keep", sub);
            });
            EXPECT_TRUE(removeRecursively("/Library/tree"));
        }
        EXPECT_EQ(seen, moment);
        EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root_ / "Library/tree")));
        EXPECT_TRUE(stdfs::exists(outside / "keep/file"));
        stdfs::remove_all(root_ / "Library/aside");
    }
}

TEST_F(FsTest, RecursiveRemovalRefusesALinkOnTheWayToTheTree) {
    namespace stdfs = std::filesystem;
    stdfs::create_directories(root_ / "outside/keep");
    { std::ofstream(root_ / "outside/keep/file") << "precious"; }
    stdfs::create_directory_symlink(root_ / "outside", root_ / "Library/lib");
    auto removed = removeRecursively("/Library/lib/keep");
    ASSERT_FALSE(removed);
    const std::string& error = removed.error().message;
    EXPECT_TRUE(
        error.starts_with("refusing to remove (a link or a file on its way) "
                          "/Library/lib/keep: "))
        << error;
    EXPECT_TRUE(stdfs::exists(root_ / "outside/keep/file"));
    EXPECT_FALSE(removeRecursively("/Library/../outside"));
    EXPECT_TRUE(stdfs::exists(root_ / "outside/keep/file"));
}

// A ".." anywhere in the path is refused before anything is opened: at the end it would name
// the directory above, or the root itself. The root sits one level down so that even a walk that
// climbed out would stay inside this test's own tree.
TEST_F(FsTest, RecursiveRemovalRefusesDotDotAnywhere) {
    namespace stdfs = std::filesystem;
    const auto inner = root_ / "inner";
    stdfs::create_directories(inner / "Library/kept");
    { std::ofstream(inner / "Library/kept/file") << "precious"; }
    { std::ofstream(root_ / "beside") << "precious"; }
    ASSERT_TRUE(paths::setSystemRoot(inner.string()));
    for (const char* path : {"/..", "/Library/..", "/Library/kept/../..", "/Library/../Library",
                             "/Library/kept/..", "..", "/Library/kept/../../inner"}) {
        SCOPED_TRACE(path);
        auto removed = removeRecursively(path);
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().message,
                  std::string("refusing to remove ") + path + ": Invalid argument");
        EXPECT_TRUE(stdfs::exists(inner / "Library/kept/file"));
        EXPECT_TRUE(stdfs::exists(root_ / "beside"));
    }
    ASSERT_TRUE(paths::setSystemRoot(root_.string()));
}

// Depth costs one name a level and a few descriptors: a tree at the bound goes with ten
// descriptors allowed, and a deeper one of 3000 levels of 255-character names (whose every
// level once cost a copy of the whole path) is refused at the bound, naming it, in little
// memory. Each removal runs in a child, so its peak memory and descriptors are its own.
TEST_F(FsTest, DeepTreesCostLittleAndPastTheBoundAreRefused) {
    using ulvex::testing::makeDeepTree;
    using ulvex::testing::removeDeepTree;
    struct Case {
        std::size_t depth;
        std::string error;  // empty: removed
    };
    const Case cases[] = {
        {maxRemovalDepth, ""},
        {maxRemovalDepth + 1,
         "refusing to remove /Library/deep: its directories nest deeper than 1024 levels"},
        {3000, "refusing to remove /Library/deep: its directories nest deeper than 1024 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth);
        const std::string top = (root_ / "Library/deep").string();
        ASSERT_TRUE(makeDeepTree(top, c.depth));
        { std::ofstream(top + "/hardkill-deactivate.sh") << "#!/bin/sh\n"; }
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(report[0]);
            rlimit few{10, 10};
            ::setrlimit(RLIMIT_NOFILE, &few);
            auto removed = removeRecursively("/Library/deep");
            std::string text = removed ? "" : removed.error().message;
            ssize_t written = ::write(report[1], text.data(), text.size());
            ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
        }
        ::close(report[1]);
        std::string error;
        char buffer[512];
        for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
            error.append(buffer, static_cast<std::size_t>(n));
        ::close(report[0]);
        int status = 0;
        rusage usage{};
        ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(error, c.error);
        EXPECT_LT(usage.ru_maxrss, 64 * 1024) << "peak resident kB";
        EXPECT_EQ(std::filesystem::exists(top), !c.error.empty());
        removeDeepTree(top);
        ASSERT_FALSE(std::filesystem::exists(top));
    }
}

// Coming back from each subdirectory the walk reads on from where it was: a wide directory of
// subdirectories and files between them, more than one read holds, goes whole.
TEST_F(FsTest, AWideTreeGoesWhole) {
    namespace stdfs = std::filesystem;
    const auto wide = root_ / "Library/wide";
    for (int i = 0; i < 300; ++i) {
        const auto name = wide / (std::string(100, 'w') + std::to_string(i));
        if (i % 3 == 0) {
            std::ofstream(name) << "file";
            continue;
        }
        stdfs::create_directories(name / "nested");
        std::ofstream(name / "nested/file") << "file";
    }
    EXPECT_TRUE(removeRecursively("/Library/wide"));
    EXPECT_FALSE(stdfs::exists(wide));
}

// A directory moved away while it is being emptied has another "..": the removal stops there
// instead of climbing into whatever now holds it.
TEST_F(FsTest, RecursiveRemovalNeverClimbsOutOfADirectoryMovedAway) {
    namespace stdfs = std::filesystem;
    const auto inner = root_ / "Library/tree/sub/inner";
    stdfs::create_directories(inner);
    { std::ofstream(inner / "file") << "doomed"; }
    stdfs::create_directories(root_ / "outside");
    { std::ofstream(root_ / "outside/precious") << "precious"; }
    const auto error = [&] {
        auto step = testing::scopedBeforeRemovalStep([&](const std::string& hostPath) {
            if (hostPath == (inner / "file").string()) {
                stdfs::rename(root_ / "Library/tree/sub", root_ / "outside/sub");
            }
        });
        return removeRecursively("/Library/tree");
    }();
    ASSERT_FALSE(error);
    EXPECT_EQ(error.error().message,
              "refusing to go on removing /Library/tree: a directory in it was moved away "
              "while it was removed");
    EXPECT_TRUE(stdfs::exists(root_ / "outside/precious"));
    EXPECT_TRUE(stdfs::exists(root_ / "outside/sub"));
}

}  // namespace
}  // namespace ulvex::platform::fs
