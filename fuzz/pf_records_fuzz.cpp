// Any bytes as the helper's own pf records: both token files, the owner record and the main
// ruleset record. Reading never crashes; tokens are trimmed, non-empty, valid UTF-8 lines, listed
// once each; what is read writes back to a file that reads the same; an owner is a 32-bit uid;
// and a decoded main ruleset record re-encodes to itself.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "pf/HardKillRecords.h"
#include "pf/LANIsolationParams.h"
#include "pf/ListingText.h"
#include "pf/MainRulesetRecord.h"
#include "pf/StatePaths.h"
#include "pf/TokenStore.h"
#include "platform/unicode.h"

namespace {

using namespace ulvex;
using fuzz::require;

void put(const std::string& macPath, std::string_view contents) {
    const auto host = fuzz::TemporaryRoot::get().host(macPath);
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    std::ofstream(host, std::ios::binary | std::ios::trunc)
        .write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

// The records live on a file system that works here: every read answers.
template <typename T>
T read(ulvex::Expected<T> result, const char* what) {
    require(result.has_value(), what);
    return std::move(*result);
}

void checkTokens(std::string_view contents) {
    for (auto store : pf::allTokenStores) {
        const auto tokens = read(pf::readTokens(store), "a token file reads");
        if (!platform::unicode::isWellFormed(contents))
            require(tokens.empty(), "an undecodable file holds none");
        for (const auto& token : tokens) {
            require(!token.empty() && token.find('\n') == std::string::npos,
                    "a token is one non-empty line");
            require(pf::trimmedBlanks(token) == token, "a token is trimmed");
        }
    }
    std::set<std::string> seen;
    bool emergency = false;
    for (const auto& held : read(pf::allHeldTokens(), "the held tokens read")) {
        require(seen.insert(held.token).second, "every held token is listed once");
        emergency = emergency || held.store == pf::TokenStore::emergency;
        require(held.store == pf::TokenStore::emergency || !emergency,
                "the primary store's tokens come first");
    }

    const auto tokens = read(pf::readTokens(pf::TokenStore::primary), "the primary file reads");
    require(pf::writeTokens(tokens, pf::TokenStore::primary).has_value(), "tokens are written");
    require(read(pf::readTokens(pf::TokenStore::primary), "written tokens read") == tokens,
            "written tokens read back the same");
}

void checkOwner(std::string_view contents) {
    const auto owner = read(pf::readHardKillOwner(), "the owner record reads");
    if (!owner) return;
    require(contents.find_first_of("0123456789") != std::string_view::npos,
            "an owner is read from digits");
    require(pf::recordHardKillOwner(*owner).has_value(), "an owner is recorded");
    require(read(pf::readHardKillOwner(), "a recorded owner reads") == owner,
            "a recorded owner reads back the same");
}

void checkMainRulesetRecord() {
    const auto record = read(pf::readMainRulesetRecord(), "the main ruleset record reads");
    if (!record) return;
    require(pf::decodedLANIsolationParams(pf::encodedJSON(record->params)) == record->params,
            "the isolation parameters survive their own encoding");
    // Decoded texts are valid UTF-8, so the record encodes; written back it reads the same.
    const nlohmann::json json = {{"shape", record->shape},
                                 {"dump", record->dump},
                                 {"params", pf::encodedJSON(record->params)}};
    put(pf::mainRulesetRecordFile, json.dump());
    require(read(pf::readMainRulesetRecord(), "a written record reads") == record,
            "a record written back reads the same");

    // The recorded listing is, by definition, the same ruleset as itself.
    const auto plan = read(pf::mainRulesetPlan(true, record->dump), "a plan is made");
    using Case = pf::HardKillProof::MainRulesetPlan::Case;
    const auto shape = pf::HardKillProof::ownRulesetShape(record->shape);
    require(plan.kind == (!shape ? Case::leaveAlone
                          : *shape == pf::HardKillProof::OwnRulesetShape::isolation
                              ? Case::suspendIsolation
                              : Case::alreadySuspended),
            "a record's own listing matches it");
    require(
        read(pf::mainRulesetPlan(false, record->dump), "a plan is made").kind == Case::leaveAlone,
        "an unreadable live ruleset leaves the main ruleset alone");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::silenceLog();
    (void)fuzz::TemporaryRoot::get();
    const auto contents = fuzz::textOf(data, size);
    for (const auto* path : {&pf::primaryTokenFile, &pf::emergencyTokenFile, &pf::hardKillOwnerFile,
                             &pf::mainRulesetRecordFile})
        put(*path, contents);
    checkTokens(contents);
    checkOwner(contents);
    checkMainRulesetRecord();
    return 0;
}
