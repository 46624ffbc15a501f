#include "pf/TokenStore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "PFSimulatedMac.h"
#include "pf/StatePaths.h"
#include "platform/fs.h"
#include "support/FailureOf.h"
#include "support/LoggedNotes.h"

// Enable references against the simulated pf.
namespace ulvex {
namespace {

using pf::TokenRelease;
using pf::TokenStore;
using Strings = std::vector<std::string>;

const std::string stillHeldOne =
    "pfctl -X did not accept 1 stored token(s) written since the last boot — ULVEX may still be "
    "holding pf enabled. They are kept so the next lift can try again.";
const std::string staleLine =
    "pf token(s) predate this boot — they name no reference and were removed";

class Tokens : public testing::PFSimulatedMac {
  protected:
    // Takes a real reference and records it, as an engage does.
    std::string takeAndRecord() {
        auto taken = pf::pfctlEnableWithToken();
        EXPECT_TRUE(taken.has_value()) << (taken ? "" : taken.error().message);
        if (!taken) return {};
        EXPECT_TRUE(pf::persistTokenImmediately(*taken, testing::LoggedNotes{}));
        return *taken;
    }
    void put(const std::string& macPath, const std::string& contents) {
        std::filesystem::create_directories(
            std::filesystem::path(mac.hostPath(macPath)).parent_path());
        std::ofstream(mac.hostPath(macPath), std::ios::binary) << contents;
    }
};

TEST_F(Tokens, EnableWithTokenReadsTheTokenLine) {
    auto taken = pf::pfctlEnableWithToken();
    ASSERT_TRUE(taken.has_value()) << (taken ? "" : taken.error().message);
    EXPECT_EQ(pfReferences(), Strings{*taken});
    EXPECT_TRUE(pfEnabled());

    struct Case {
        const char* what;
        std::vector<std::string> fault;
        std::optional<std::string> token;
        std::optional<std::string> error;
    };
    for (const auto& c : std::vector<Case>{
             {"token on stderr only",
              {"--stderr", "pf enabled\nToken : 1234567890\n"},
              "1234567890",
              std::nullopt},
             {"token on stdout, tab-padded", {"--stdout", "Token:\t42\t\n"}, "42", std::nullopt},
             {"the first Token line decides",
              {"--stdout", "Token : 7\n", "--stderr", "Token : 8"},
              "7",
              std::nullopt},
             {"no token line",
              {"--stderr", "pf enabled\n"},
              std::nullopt,
              "pfctl -E returned no token"},
             {"empty token",
              {"--stderr", "Token : \n"},
              std::nullopt,
              "pfctl -E returned no token"},
             {"a colon with nothing after it names no token",
              {"--stderr", "Token:\n"},
              std::nullopt,
              "pfctl -E returned no token"},
             {"a Token line without any colon names no token",
              {"--stderr", "Token 42\n"},
              std::nullopt,
              "pfctl -E returned no token"},
             {"token is case-sensitive",
              {"--stderr", "token : 9\n"},
              std::nullopt,
              "pfctl -E returned no token"},
             {"refused",
              {"--exit", "1", "--stderr", "pfctl: DIOCSTARTREF: busy\n"},
              std::nullopt,
              "pfctl -E failed (1): pfctl: DIOCSTARTREF: busy"},
         }) {
        std::vector<std::string> args = {"/sbin/pfctl", "-E"};
        args.insert(args.end(), c.fault.begin(), c.fault.end());
        fault(args);
        auto result = pf::pfctlEnableWithToken();
        EXPECT_EQ(result ? std::optional(*result) : std::nullopt, c.token) << c.what;
        EXPECT_EQ(result ? std::nullopt : std::optional(result.error().message), c.error) << c.what;
        fault({"--clear"});
    }
}

TEST_F(Tokens, AtMostTwoReferencesAreHandedBackPerCall) {
    const Strings taken = {takeAndRecord(), takeAndRecord(), takeAndRecord()};
    EXPECT_EQ(pf::readTokens(TokenStore::primary).value(), taken);
    EXPECT_EQ(pfReferences(), taken);

    EXPECT_EQ(pf::releaseHeldTokens(std::nullopt), TokenRelease::failed(stillHeldOne));
    EXPECT_EQ(pfReferences(), Strings{taken[2]});
    EXPECT_EQ(pf::readTokens(TokenStore::primary).value(), Strings{taken[2]});

    EXPECT_EQ(pf::releaseHeldTokens(std::nullopt), TokenRelease::released());
    EXPECT_TRUE(pfReferences().empty());
    EXPECT_FALSE(pfEnabled());
    EXPECT_FALSE(platform::fs::exists(pf::primaryTokenFile));
    EXPECT_EQ(pf::releaseHeldTokens(std::nullopt), TokenRelease::nothingHeld());
}

TEST_F(Tokens, TheExceptedTokenIsNeverHandedBack) {
    const std::string only = takeAndRecord();
    auto before = platform::fs::modificationDate(pf::primaryTokenFile);
    EXPECT_EQ(pf::releaseHeldTokens(only), TokenRelease::nothingHeld());
    EXPECT_EQ(platform::fs::modificationDate(pf::primaryTokenFile), before);

    // An older engage's reference goes, the new one stays held and recorded.
    const std::string newer = takeAndRecord();
    EXPECT_EQ(pf::releaseHeldTokens(newer), TokenRelease::released());
    EXPECT_EQ(pfReferences(), Strings{newer});
    EXPECT_EQ(pf::readTokens(TokenStore::primary).value(), Strings{newer});
    EXPECT_TRUE(pfEnabled());
}

TEST_F(Tokens, StaleTokensFromBeforeARebootAreForgotten) {
    const std::string token = takeAndRecord();
    // The boot time has a resolution of one second; the token must predate it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    auto reboot = mac.sim("reboot");
    ASSERT_EQ(reboot.code, 0) << reboot.err;
    EXPECT_TRUE(pfReferences().empty());
    ASSERT_EQ(pf::readTokens(TokenStore::primary).value(), Strings{token});
    ASSERT_TRUE(pf::systemBootedAt().has_value());
    EXPECT_LT(*pf::storeWrittenAt(TokenStore::primary), *pf::systemBootedAt());

    auto released = pf::releaseHeldTokens(std::nullopt);
    EXPECT_EQ(released, TokenRelease::released());
    EXPECT_FALSE(platform::fs::exists(pf::primaryTokenFile));
    EXPECT_FALSE(capture->contains(staleLine)) << "the caller logs it";
    pf::writeNotes(released.notes);
    EXPECT_TRUE(capture->contains(staleLine));
}

TEST_F(Tokens, ARefusedTokenWrittenSinceTheBootIsKept) {
    const std::string token = takeAndRecord();
    fault({"/sbin/pfctl", "-X", token, "--exit", "1", "--stderr", "pfctl: busy\n"});
    EXPECT_EQ(pf::releaseHeldTokens(std::nullopt), TokenRelease::failed(stillHeldOne));
    EXPECT_EQ(pf::readTokens(TokenStore::primary).value(), Strings{token});
    EXPECT_FALSE(capture->contains(staleLine));

    // pf's reference listing does not answer: nothing shows the reference gone.
    fault({"/sbin/pfctl", "-X", token, "--exit", "1", "--stderr", "pfctl: busy\n"});
    fault({"/sbin/pfctl", "-s", "References", "--exit", "1"});
    EXPECT_EQ(pf::releaseHeldTokens(std::nullopt), TokenRelease::failed(stillHeldOne));
    EXPECT_EQ(pf::readTokens(TokenStore::primary).value(), Strings{token});
}

// A helper killed between pf accepting a hand-back and the rewrite of the token file leaves a
// token that names nothing; kept, it would make every later lift unproven until a reboot.
TEST_F(Tokens, ARefusedTokenThatPfDoesNotListIsForgotten) {
    const std::string held = takeAndRecord();
    ASSERT_TRUE(pf::writeTokens({"4242", held}, TokenStore::primary));
    auto released = pf::releaseHeldTokens(std::nullopt);
    EXPECT_EQ(released, TokenRelease::released());
    EXPECT_TRUE(pfReferences().empty());
    EXPECT_FALSE(platform::fs::exists(pf::primaryTokenFile));
    pf::writeNotes(released.notes);
    EXPECT_TRUE(capture->contains(
        "pf lists no reference for 1 stored token(s) — they name nothing and were removed"));
}

TEST_F(Tokens, ATokenInBothStoresIsListedOnceAndLeavesBoth) {
    const std::string token = takeAndRecord();
    ASSERT_TRUE(pf::writeTokens({token}, TokenStore::emergency));
    EXPECT_EQ(pf::allHeldTokens().value(),
              (std::vector<pf::HeldToken>{{token, TokenStore::primary}}));
    EXPECT_EQ(pf::releaseHeldTokens(std::nullopt), TokenRelease::released());
    EXPECT_FALSE(platform::fs::exists(pf::primaryTokenFile));
    EXPECT_FALSE(platform::fs::exists(pf::emergencyTokenFile));
}

TEST_F(Tokens, WithTheStateDirectoryUnwritableTheTokenGoesToTheEmergencyFile) {
    put(pf::stateDirectory, "a file where the state directory belongs");
    const std::string token = takeAndRecord();
    EXPECT_EQ(pf::readTokens(TokenStore::emergency).value(), Strings{token});
    EXPECT_TRUE(
        capture->contains("could not record the pf token in the state directory — wrote it "
                          "to " +
                          pf::emergencyTokenFile + " instead"));
    // A reboot empties /var/run, taking the record with the reference it names.
    ASSERT_EQ(mac.sim("reboot").code, 0);
    EXPECT_TRUE(pf::allHeldTokens().value().empty());
}

TEST_F(Tokens, RollbackOfOwnReference) {
    const std::string kept = takeAndRecord();
    const std::string own = takeAndRecord();
    ASSERT_TRUE(pf::writeTokens({own}, TokenStore::emergency));
    EXPECT_TRUE(pf::rollbackOwnReference(own).released);
    EXPECT_EQ(pfReferences(), Strings{kept});
    EXPECT_EQ(pf::readTokens(TokenStore::primary).value(), Strings{kept});
    EXPECT_FALSE(platform::fs::exists(pf::emergencyTokenFile));

    // Refused: the record stays for a later lift.
    fault({"/sbin/pfctl", "-X", kept, "--exit", "1", "--stderr", "no\n"});
    EXPECT_FALSE(pf::rollbackOwnReference(kept).released);
    EXPECT_EQ(pf::readTokens(TokenStore::primary).value(), Strings{kept});
    EXPECT_EQ(ulvex::testing::failureOf(pf::pfctlReleaseToken("no-such")),
              "pfctl -X failed (1): pfctl: DIOCSTOPREF: Invalid argument");
}

}  // namespace
}  // namespace ulvex
