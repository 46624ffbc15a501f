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

namespace ulvex::pf {
namespace {

std::atomic<bool> engagedFlag{false};
std::atomic<bool> uninstallFlag{false};

}  // namespace

Expected<void> writeHardKillFlag() {
    if (auto created = platform::fs::createDirectories(stateDirectory, 0755); !created) {
        return fail("could not create state directory: " + created.error().message);
    }
    if (auto written = platform::fs::writeAtomic(hardKillFlagFile, "", 0644); !written) {
        return fail(written.error().message);
    }
    return {};
}

Expected<void> clearHardKillFlag() {
    auto there = platform::fs::present(hardKillFlagFile);
    if (!there) return fail("could not clear " + hardKillFlagFile + ": " + there.error().message);
    if (!*there) return {};
    if (auto removed = platform::fs::remove(hardKillFlagFile); !removed) {
        return fail("could not clear " + hardKillFlagFile + ": " + removed.error().message);
    }
    return {};
}

Expected<bool> hardKillFlagExists() {
    auto there = platform::fs::present(hardKillFlagFile);
    if (!there) return fail(there.error().message);
    return *there;
}

Expected<void> recordHardKillOwner(std::uint32_t uid) {
    // The owner is recorded before anything else of the engage creates the state directory: the
    // first blackout after an install must not be ownerless.
    Expected<void> written = platform::fs::createDirectories(stateDirectory, 0755);
    if (written) written = platform::fs::writeAtomic(hardKillOwnerFile, std::to_string(uid), 0600);
    return written;
}

Expected<std::optional<std::uint32_t>> readHardKillOwner() {
    auto contents = platform::fs::readFile(hardKillOwnerFile);
    if (!contents) {
        if (contents.error().missing()) return std::nullopt;
        return fail(contents.error().message);
    }
    auto text = platform::unicode::trimmedWhiteSpaceAndLineEnds(*contents);
    if (!text) return std::nullopt;
    return platform::text::decimal<std::uint32_t>(*text);
}

Expected<void> clearHardKillOwner() {
    return platform::fs::remove(hardKillOwnerFile);
}

service::LogLine ownerRecordLeftBehind(const std::string& why) {
    return noteError("Hard Kill: could not clear the owner record: %{public}s", why);
}

Notes withdrawHardKillOwnerUnlessCutStands() {
    if (blackoutStanding().cutStands()) {
        return {noteError(
            "Hard Kill engage did not complete, but a cut is standing — KEEPING the owner record")};
    }
    if (auto cleared = clearHardKillOwner(); !cleared)
        return {ownerRecordLeftBehind(cleared.error().message)};
    return {};
}

Expected<bool> legacyTakeOverRecordExists() {
    for (const auto& file : {legacyPriorFile, legacyPreRulesetFile}) {
        auto there = platform::fs::present(file);
        if (!there) return fail(there.error().message);
        if (*there) return true;
    }
    return false;
}

Notes clearLegacyTakeOverRecord() {
    Notes notes;
    for (const auto& file : {legacyPriorFile, legacyPreRulesetFile}) {
        if (auto removed = platform::fs::remove(file); !removed)
            notes.push_back(noteError("could not clear the legacy take-over record: %{public}s",
                                      removed.error().message));
    }
    return notes;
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
