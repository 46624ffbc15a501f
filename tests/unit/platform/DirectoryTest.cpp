// A directory another account may write: its entries are read and removed by name, and no link
// (in its place, or one of its entries) is ever followed.
#include "platform/directory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "platform/paths.h"
#include "support/PrivateTree.h"

namespace ulvex::platform::directory {
namespace {

namespace stdfs = std::filesystem;

class Directory : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tree_ = ulvex::testing::privateSystemRoot("directory"));
        root_ = tree_->path();
        // /d holds a file, a directory, and links to a directory and to a file outside it.
        stdfs::create_directories(root_ + "/d/sub");
        stdfs::create_directories(root_ + "/outside/kept");
        std::ofstream(root_ + "/d/file") << "x";
        std::ofstream(root_ + "/outside/precious") << "precious";
        stdfs::create_directory_symlink(root_ + "/outside", root_ + "/d/dirlink");
        stdfs::create_symlink(root_ + "/outside/precious", root_ + "/d/filelink");
        stdfs::create_directory_symlink(root_ + "/d", root_ + "/linked");
    }
    std::unique_ptr<ulvex::testing::PrivateTree> tree_;
    std::string root_;
};

TEST_F(Directory, EntriesAreListedAndRemovedByNameNeverThroughALink) {
    std::map<std::string, bool> seen;
    ASSERT_TRUE(forEachEntry(
        "/d", [&](std::string_view name, bool directory) { seen[std::string(name)] = directory; }));
    EXPECT_EQ(seen, (std::map<std::string, bool>{
                        {"dirlink", false}, {"file", false}, {"filelink", false}, {"sub", true}}));
    // A link in the directory's place, or on the way to it, is refused.
    for (const char* path : {"/linked", "/linked/sub"}) {
        EXPECT_FALSE(forEachEntry(path, [](std::string_view, bool) {})) << path;
        EXPECT_FALSE(removeEntry(path, "file")) << path;
        EXPECT_FALSE(removeIfEmpty(path)) << path;
    }
    EXPECT_TRUE(stdfs::exists(root_ + "/d/file"));

    EXPECT_FALSE(removeEntry("/d", "sub")) << "a directory is never removed as an entry";
    EXPECT_FALSE(removeEntry("/d", "../outside")) << "a name, not a path";
    for (const char* name : {"file", "dirlink", "filelink", "gone"})
        EXPECT_TRUE(removeEntry("/d", name)) << name;
    EXPECT_TRUE(stdfs::is_directory(root_ + "/d/sub"));
    EXPECT_EQ(std::distance(stdfs::directory_iterator(root_ + "/outside"), {}), 2)
        << "what the links pointed at stays";

    EXPECT_FALSE(removeIfEmpty("/d")) << "not empty";
    ASSERT_TRUE(removeIfEmpty("/d/sub"));
    EXPECT_TRUE(removeIfEmpty("/d"));
    EXPECT_FALSE(stdfs::exists(root_ + "/d"));
    EXPECT_TRUE(removeIfEmpty("/d")) << "gone already";
}

}  // namespace
}  // namespace ulvex::platform::directory
