#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "PFTestRoot.h"
#include "pf/StatePaths.h"
#include "pf/TokenStore.h"
#include "platform/fs.h"
#include "support/LoggedNotes.h"

// The token files themselves; no pfctl is run here.
namespace ulvex {
namespace {

using pf::HeldToken;
using pf::TokenStore;
using Strings = std::vector<std::string>;

class TokenFiles : public testing::PFTestRoot {
  protected:
    void SetUp() override {
        PFTestRoot::SetUp();
        std::filesystem::create_directories(host("/var/run"));
    }
    void put(const std::string& macPath, const std::string& contents) {
        std::filesystem::create_directories(std::filesystem::path(host(macPath)).parent_path());
        std::ofstream(host(macPath), std::ios::binary) << contents;
    }
    std::optional<std::string> contents(TokenStore store) {
        auto read = platform::fs::readFile(pf::tokenStorePath(store));
        if (!read) return std::nullopt;
        return *read;
    }
    // A file where the state directory should be, so the primary store cannot be written.
    void blockStateDirectory() {
        std::filesystem::remove_all(host("/Library/Application Support"));
        put("/Library/Application Support", "in the way");
    }
};

TEST_F(TokenFiles, ReadingIsLenient) {
    EXPECT_EQ(pf::readTokens(TokenStore::primary).value(), Strings{});
    put(pf::primaryTokenFile, " 12 \n\n34\n");
    EXPECT_EQ(pf::readTokens(TokenStore::primary).value(), (Strings{"12", "34"}));
    put(pf::primaryTokenFile, "\t56\t\n \n78");
    EXPECT_EQ(pf::readTokens(TokenStore::primary).value(), (Strings{"56", "78"}));
    put(pf::primaryTokenFile, "12\n\xc3\x28\n");
    EXPECT_EQ(pf::readTokens(TokenStore::primary).value(), Strings{});
}

TEST_F(TokenFiles, WritingReplacesTheFileOrRemovesIt) {
    ASSERT_TRUE(pf::writeTokens({"12", "34"}, TokenStore::primary));
    EXPECT_EQ(contents(TokenStore::primary), std::optional<std::string>("12\n34\n"));
    auto directory = platform::fs::lstat(pf::stateDirectory);
    ASSERT_TRUE(directory.has_value());
    EXPECT_EQ(directory->permissions, 0755u);

    ASSERT_TRUE(pf::writeTokens({"56"}, TokenStore::emergency));
    EXPECT_EQ(contents(TokenStore::emergency), std::optional<std::string>("56\n"));

    ASSERT_TRUE(pf::writeTokens({}, TokenStore::primary));
    EXPECT_FALSE(platform::fs::exists(pf::primaryTokenFile));
    EXPECT_TRUE(pf::writeTokens({}, TokenStore::primary));  // already gone
    EXPECT_TRUE(std::filesystem::is_directory(host(pf::stateDirectory)));

    blockStateDirectory();
    auto error = pf::writeTokens({"1"}, TokenStore::primary);
    ASSERT_FALSE(error);
    EXPECT_TRUE(error.error().message.starts_with("could not write the state directory: "))
        << error.error().message;
    std::filesystem::remove_all(host("/var/run"));
    error = pf::writeTokens({"1"}, TokenStore::emergency);
    ASSERT_FALSE(error);
    EXPECT_TRUE(
        error.error().message.starts_with("could not write the boot-scoped emergency file: "))
        << error.error().message;
}

// An emptied store that stays on disk would keep tokens pf no longer holds: a failure.
TEST_F(TokenFiles, EmptyingAStoreThatCannotBeRemovedFails) {
    std::filesystem::create_directories(host(pf::primaryTokenFile + "/inside"));
    auto error = pf::writeTokens({}, TokenStore::primary);
    ASSERT_FALSE(error);
    EXPECT_TRUE(error.error().message.starts_with("could not write the state directory: "))
        << error.error().message;
}

TEST_F(TokenFiles, AllHeldTokensListsEachTokenOncePrimaryFirst) {
    put(pf::primaryTokenFile, "1\n2\n");
    put(pf::emergencyTokenFile, "2\n3\n3\n");
    EXPECT_EQ(pf::allHeldTokens().value(), (std::vector<HeldToken>{{"1", TokenStore::primary},
                                                                   {"2", TokenStore::primary},
                                                                   {"3", TokenStore::emergency}}));
    EXPECT_TRUE(pf::storeWrittenAt(TokenStore::primary).has_value());
    std::filesystem::remove(host(pf::primaryTokenFile));
    EXPECT_FALSE(pf::storeWrittenAt(TokenStore::primary).has_value());
}

TEST_F(TokenFiles, PersistPrefersThePrimaryStoreAndFallsBackToTheEmergencyFile) {
    ASSERT_TRUE(pf::persistTokenImmediately("11", testing::LoggedNotes{}));
    ASSERT_TRUE(pf::persistTokenImmediately("22", testing::LoggedNotes{}));
    EXPECT_EQ(contents(TokenStore::primary), std::optional<std::string>("11\n22\n"));
    EXPECT_TRUE(capture->messages().empty());

    // Already recorded, in either store: nothing is written.
    put(pf::emergencyTokenFile, "33\n");
    auto before = platform::fs::modificationDate(pf::primaryTokenFile);
    ASSERT_TRUE(pf::persistTokenImmediately("33", testing::LoggedNotes{}));
    ASSERT_TRUE(pf::persistTokenImmediately("11", testing::LoggedNotes{}));
    EXPECT_EQ(contents(TokenStore::primary), std::optional<std::string>("11\n22\n"));
    EXPECT_EQ(contents(TokenStore::emergency), std::optional<std::string>("33\n"));
    EXPECT_EQ(platform::fs::modificationDate(pf::primaryTokenFile), before);

    blockStateDirectory();
    ASSERT_TRUE(pf::persistTokenImmediately("44", testing::LoggedNotes{}));
    EXPECT_EQ(contents(TokenStore::emergency), std::optional<std::string>("33\n44\n"));
    EXPECT_TRUE(
        capture->contains("could not record the pf token in the state directory — wrote it to " +
                          pf::emergencyTokenFile + " instead"));

    std::filesystem::remove_all(host("/var/run"));
    auto error = pf::persistTokenImmediately("55", testing::LoggedNotes{});
    ASSERT_FALSE(error);
    EXPECT_TRUE(error.error().message.starts_with(
        "could not record the pf reference 55 anywhere on disk: could "
        "not write the state directory: "))
        << error.error().message;
    EXPECT_NE(error.error().message.find("; could not write the boot-scoped emergency file: "),
              std::string::npos)
        << error.error().message;
}

}  // namespace
}  // namespace ulvex
