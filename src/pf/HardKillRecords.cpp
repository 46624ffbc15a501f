#include "pf/HardKillRecords.h"

#include <atomic>

#include "pf/HardKillState.h"
#include "pf/ListingText.h"
#include "pf/PFCommands.h"
#include "pf/RulesetAnalysis.h"
#include "pf/StatePaths.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "platform/unicode.h"
#include "service/StaticLog.h"

namespace ulvex::pf {
namespace {

std::atomic<bool> engagedFlag{false};
std::atomic<bool> uninstallFlag{false};

}  // namespace

Expected<void> writeHardKillFlag() {
    if (auto created = platform::fs::createDirectories(stateDirectory, 0755); !created) {
        return fail("could not create state directory: " + created.error().message);
    }
    if (!platform::fs::writeAtomic(hardKillFlagFile, "", 0644)) {
        return fail("could not create " + hardKillFlagFile);
    }
    return {};
}

Expected<void> clearHardKillFlag() {
    if (!platform::fs::lstat(hardKillFlagFile)) return {};
    if (auto removed = platform::fs::remove(hardKillFlagFile); !removed) {
        return fail("could not clear " + hardKillFlagFile + ": " + removed.error().message);
    }
    return {};
}

bool hardKillFlagExists() {
    return platform::fs::exists(hardKillFlagFile);
}

void recordHardKillOwner(std::uint32_t uid) {
    // The owner is recorded before anything else of the engage creates the state directory: the
    // first blackout after an install must not be ownerless.
    if (!platform::fs::createDirectories(stateDirectory, 0755) ||
        !platform::fs::writeAtomic(hardKillOwnerFile, std::to_string(uid), 0600)) {
        service::staticLog().error(
            "Hard Kill: could not record the owner — any session may lift it");
    }
}

std::optional<std::uint32_t> readHardKillOwner() {
    auto contents = platform::fs::readFile(hardKillOwnerFile);
    if (!contents) return std::nullopt;
    auto text = platform::unicode::trimmedWhiteSpaceAndLineEnds(*contents);
    if (!text) return std::nullopt;
    return platform::text::decimal<std::uint32_t>(*text);
}

void clearHardKillOwner() {
    // The caller goes on either way; a record left behind is logged, never lost in silence.
    if (auto removed = platform::fs::remove(hardKillOwnerFile); !removed)
        service::staticLog().error("Hard Kill: could not clear the owner record: %{public}s",
                                   removed.error().message);
}

void withdrawHardKillOwnerUnlessCutStands() {
    if (blackoutStanding().cutStands()) {
        service::staticLog().error(
            "Hard Kill engage did not complete, but a cut is standing — KEEPING the owner record");
        return;
    }
    clearHardKillOwner();
}

bool legacyTakeOverRecordExists() {
    if (platform::fs::exists(legacyPriorFile)) return true;
    return platform::fs::exists(legacyPreRulesetFile);
}

void clearLegacyTakeOverRecord() {
    for (const auto& file : {legacyPriorFile, legacyPreRulesetFile}) {
        if (auto removed = platform::fs::remove(file); !removed)
            service::staticLog().error("could not clear the legacy take-over record: %{public}s",
                                       removed.error().message);
    }
}

bool hardKillEngaged() {
    return engagedFlag.load();
}
void setHardKillEngaged(bool engaged) {
    engagedFlag.store(engaged);
}
bool uninstallClaimed() {
    return uninstallFlag.load();
}
void setUninstallClaimed(bool claimed) {
    uninstallFlag.store(claimed);
}

void resetHardKillProcessState() {
    engagedFlag.store(false);
    uninstallFlag.store(false);
}

}  // namespace ulvex::pf
