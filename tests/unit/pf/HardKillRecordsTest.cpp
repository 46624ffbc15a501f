#include "pf/HardKillRecords.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "PFTestRoot.h"
#include "pf/MainRulesetRecord.h"
#include "pf/StatePaths.h"
#include "platform/fs.h"
#include "support/FailureOf.h"

namespace ulvex {
namespace {

class HardKillRecords : public testing::PFTestRoot {
  protected:
    void put(const std::string& macPath, const std::string& contents) {
        std::filesystem::create_directories(std::filesystem::path(host(macPath)).parent_path());
        std::ofstream(host(macPath), std::ios::binary) << contents;
    }
    mode_t mode(const std::string& macPath) {
        auto status = platform::fs::lstat(macPath);
        return status ? status->permissions : 0;
    }
};

TEST_F(HardKillRecords, OwnerRecordParse) {
    struct Case {
        const char* what;
        std::string contents;
        std::optional<std::uint32_t> owner;
    };
    for (const auto& c : std::vector<Case>{
             {"plain", "501", 501},
             {"trailing newline", "501\n", 501},
             {"surrounded by blanks", "  501 \t", 501},
             {"largest uid", "4294967295", 4294967295u},
             {"too large", "4294967296", std::nullopt},
             {"far too large", "99999999999999999999999", std::nullopt},
             {"negative", "-501", std::nullopt},
             {"signed", "+501", std::nullopt},
             {"letters", "abc", std::nullopt},
             {"digits then letters", "501x", std::nullopt},
             {"two numbers", "501 502", std::nullopt},
             {"empty", "", std::nullopt},
             {"only white space", " \n", std::nullopt},
             {"not UTF-8",
              "\xff"
              "501",
              std::nullopt},
         }) {
        put(pf::hardKillOwnerFile, c.contents);
        EXPECT_EQ(pf::readHardKillOwner().value(), c.owner) << c.what;
    }
    std::filesystem::remove(host(pf::hardKillOwnerFile));
    EXPECT_FALSE(pf::readHardKillOwner().value().has_value());
}

TEST_F(HardKillRecords, OwnerRecord) {
    // The first engage after an install finds no state directory: it is made, so the blackout
    // is never ownerless.
    ASSERT_FALSE(std::filesystem::exists(host(pf::stateDirectory)));
    EXPECT_TRUE(pf::recordHardKillOwner(501));
    EXPECT_EQ(platform::fs::readFile(pf::hardKillOwnerFile).value_or("?"), "501");
    EXPECT_EQ(mode(pf::hardKillOwnerFile), 0600u);
    EXPECT_EQ(mode(pf::stateDirectory), 0755u);
    EXPECT_TRUE(pf::recordHardKillOwner(502));  // replaces
    EXPECT_EQ(pf::readHardKillOwner().value(), std::optional<std::uint32_t>(502));
    EXPECT_TRUE(capture->messages().empty());
    EXPECT_TRUE(pf::clearHardKillOwner());
    EXPECT_TRUE(pf::clearHardKillOwner());  // nothing left: still quiet
    EXPECT_FALSE(pf::readHardKillOwner().value().has_value());
}

TEST_F(HardKillRecords, OwnerRecordThatCannotBeWritten) {
    put("/Library/Application Support", "not a directory");
    EXPECT_EQ(ulvex::testing::failureOf(pf::recordHardKillOwner(501)),
              "/Library/Application Support could not be created: File exists (EEXIST)");
    EXPECT_FALSE(capture->contains("could not record the owner")) << "its caller logs it";
}

TEST_F(HardKillRecords, FlagFile) {
    EXPECT_FALSE(pf::hardKillFlagExists().value());
    EXPECT_TRUE(pf::clearHardKillFlag());  // nothing to clear

    ASSERT_TRUE(pf::writeHardKillFlag());
    EXPECT_TRUE(pf::hardKillFlagExists().value());
    EXPECT_EQ(platform::fs::readFile(pf::hardKillFlagFile).value_or("?"), "");
    EXPECT_EQ(mode(pf::hardKillFlagFile), 0644u);
    EXPECT_EQ(mode(pf::stateDirectory), 0755u);

    // Its content is never read: garbage still counts as present, and a rewrite replaces it.
    put(pf::hardKillFlagFile, "garbage");
    EXPECT_TRUE(pf::hardKillFlagExists().value());
    ASSERT_TRUE(pf::writeHardKillFlag());
    EXPECT_EQ(platform::fs::readFile(pf::hardKillFlagFile).value_or("?"), "");

    EXPECT_TRUE(pf::clearHardKillFlag());
    EXPECT_FALSE(pf::hardKillFlagExists().value());
    EXPECT_TRUE(std::filesystem::is_directory(host(pf::stateDirectory)));  // never removed
}

TEST_F(HardKillRecords, FlagFileFailuresAreReported) {
    // A file where the state directory should be: the directory cannot be made.
    put("/Library/Application Support", "not a directory");
    auto error = pf::writeHardKillFlag();
    ASSERT_FALSE(error);
    EXPECT_TRUE(error.error().message.starts_with("could not create state directory: "))
        << error.error().message;

    std::filesystem::remove(host("/Library/Application Support"));
    // A non-empty directory in the flag's place can neither be replaced nor removed.
    std::filesystem::create_directories(host(pf::hardKillFlagFile + "/inside"));
    EXPECT_EQ(ulvex::testing::failureOf(pf::writeHardKillFlag()),
              pf::hardKillFlagFile + " could not be written: Is a directory (EISDIR)");
    auto clear = pf::clearHardKillFlag();
    ASSERT_FALSE(clear);
    EXPECT_TRUE(clear.error().message.starts_with("could not clear " + pf::hardKillFlagFile + ": "))
        << clear.error().message;
}

TEST_F(HardKillRecords, LegacyTakeOverRecords) {
    EXPECT_FALSE(pf::legacyTakeOverRecordExists().value());
    put(pf::legacyPreRulesetFile, "x");
    EXPECT_TRUE(pf::legacyTakeOverRecordExists().value());
    put(pf::legacyPriorFile, "y");
    EXPECT_TRUE(pf::legacyTakeOverRecordExists().value());
    pf::writeNotes(pf::clearLegacyTakeOverRecord());
    EXPECT_FALSE(pf::legacyTakeOverRecordExists().value());
    pf::writeNotes(pf::clearLegacyTakeOverRecord());  // already gone: fine
}

// A record left behind is never dropped: its clear logs nothing itself and returns the line, at
// error level and under the category of pf's own work, for the caller to log.
TEST_F(HardKillRecords, ClearsThatFailReturnWhatStays) {
    struct Case {
        std::string path;
        pf::Notes (*clear)();
        std::string said;
    };
    const Case cases[] = {
        {pf::hardKillOwnerFile,
         [] {
             auto cleared = pf::clearHardKillOwner();
             EXPECT_FALSE(cleared);
             return pf::Notes{pf::ownerRecordLeftBehind(cleared.error().message)};
         },
         "Hard Kill: could not clear the owner record: "},
        {pf::legacyPriorFile, pf::clearLegacyTakeOverRecord,
         "could not clear the legacy take-over record: "},
        {pf::mainRulesetRecordFile, pf::clearMainRulesetRecord,
         "could not clear the main ruleset record: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        capture->clear();
        // A non-empty directory in the record's place cannot be removed.
        std::filesystem::create_directories(host(c.path + "/inside"));
        const auto notes = c.clear();
        EXPECT_TRUE(capture->messages().empty()) << "its caller logs it";
        ASSERT_EQ(notes.size(), 1u);
        // Reported with a request's outcome, it keeps its own category.
        notes[0].writeTo(service::makeLogger("Service"));
        auto entries = capture->entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_TRUE(entries[0].message.starts_with(c.said)) << entries[0].message;
        EXPECT_EQ(entries[0].level, platform::log::Level::Error);
        EXPECT_EQ(entries[0].category, "HardKill");
        EXPECT_TRUE(std::filesystem::is_directory(host(c.path)));
        std::filesystem::remove_all(host(c.path));
    }
}

TEST_F(HardKillRecords, ProcessFlagsResetForTests) {
    pf::setHardKillEngaged(true);
    pf::setUninstallClaimed(true);
    EXPECT_TRUE(pf::hardKillEngaged());
    EXPECT_TRUE(pf::uninstallClaimed());
    pf::resetHardKillProcessState();
    EXPECT_FALSE(pf::hardKillEngaged());
    EXPECT_FALSE(pf::uninstallClaimed());
}

}  // namespace
}  // namespace ulvex
