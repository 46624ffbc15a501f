#include "pf/MainRulesetRecord.h"

#include <nlohmann/json.hpp>

#include "pf/PFCommands.h"
#include "pf/PFRuleBuilder.h"
#include "pf/RecordFiles.h"
#include "pf/RulesetAnalysis.h"
#include "pf/StatePaths.h"
#include "pf/TokenStore.h"
#include "platform/fs.h"
#include "platform/ignore_failure.h"

namespace ulvex::pf {
namespace {

using HardKillProof::MainRulesetPlan;
using HardKillProof::OwnRulesetShape;

bool sameRuleset(std::string_view recorded, std::string_view live) {
    return HardKillProof::normalisedDump(recorded) == HardKillProof::normalisedDump(live);
}

// Texts from pf and the client need not be UTF-8; such a record cannot be encoded.
std::optional<std::string> encoded(const MainRulesetRecord& record) {
    try {
        nlohmann::json json = {
            {"shape", record.shape}, {"dump", record.dump}, {"params", encodedJSON(record.params)}};
        return json.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

std::optional<MainRulesetRecord> decoded(const std::string& bytes) {
    auto json = nlohmann::json::parse(bytes, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    auto shape = json.find("shape");
    auto dump = json.find("dump");
    auto params = json.find("params");
    if (shape == json.end() || !shape->is_string() || dump == json.end() || !dump->is_string() ||
        params == json.end()) {
        return std::nullopt;
    }
    auto isolation = decodedLANIsolationParams(*params);
    if (!isolation) return std::nullopt;
    return MainRulesetRecord{shape->get<std::string>(), dump->get<std::string>(), *isolation};
}

// What a settled note of a load holds: no shape, so the next start only removes it.
constexpr std::string_view settledNote = "{}";

// The note of a load under way: the shape and the parameters it is rendered from. Without it a
// crash between the load and the record would leave a ruleset nothing shows to be the helper's.
[[nodiscard]] Expected<void> noteLoadUnderWay(OwnRulesetShape shape,
                                              const LANIsolationParams& params) {
    std::string text;
    try {
        nlohmann::json json = {{"shape", std::string(HardKillProof::rawValue(shape))},
                               {"params", encodedJSON(params)}};
        text = json.dump();
    } catch (const nlohmann::json::exception&) {
        return {};  // not UTF-8: no note, as there would be no record
    }
    platform::ignoreFailure(platform::fs::createDirectories(stateDirectory, 0755),
                            "a missing directory fails the write below, which is returned");
    // pf starts afresh at boot and a note from before it is dropped: only a crash of the helper
    // must leave the note whole, so it costs no fsync.
    if (auto noted = platform::fs::writeAtomic(mainRulesetLoadingFile, text, 0600,
                                               platform::fs::Outlives::processCrash);
        !noted)
        return fail("could not note the main ruleset load under way: " + noted.error().message);
    return {};
}

// After a record that could not be written: what the record on disk still names goes back in,
// or the stock ruleset when it names nothing of ours.
[[nodiscard]] Expected<void> takeBackLoad(const std::optional<MainRulesetRecord>& previous) {
    auto shape = previous ? HardKillProof::ownRulesetShape(previous->shape) : std::nullopt;
    if (!shape) return pfctlLoad(std::nullopt);
    return pfctlLoad(*shape == OwnRulesetShape::isolation
                         ? PFRuleBuilder::renderFullRuleset(previous->params)
                         : PFRuleBuilder::renderIsolationSuspendedRuleset());
}

bool predatesBoot(const std::string& path) {
    auto writtenAt = platform::fs::modificationDate(path);
    auto bootedAt = systemBootedAt();
    return writtenAt && bootedAt && *writtenAt < *bootedAt;
}

[[nodiscard]] Expected<void> loadAndRecord(const std::string& ruleset, OwnRulesetShape shape,
                                           const LANIsolationParams& params, Notes& notes) {
    // What a load that cannot be recorded is taken back to.
    auto previous = readMainRulesetRecord();
    if (!previous)
        return fail("could not read the main ruleset record: " + previous.error().message);
    // pf keeps what it had on a failed load; so does the record.
    if (auto loaded = pfctlLoad(ruleset); !loaded) return loaded;

    auto listing = runPfctl({"-sr"});
    if (listing.code != 0) {
        notes.push_back(noteError(
            "loaded ULVEX's own main ruleset but pfctl -sr did not answer (%{public}d) — dropping "
            "the ownership record, so a later blackout will not write over the main ruleset",
            listing.code));
        append(notes, clearMainRulesetRecord());
        return {};
    }

    auto bytes = encoded({std::string(HardKillProof::rawValue(shape)), listing.out, params});
    if (!bytes) {
        append(notes, clearMainRulesetRecord());
        return {};
    }
    platform::ignoreFailure(platform::fs::createDirectories(stateDirectory, 0755),
                            "a missing directory fails the write below, which is logged");
    // Replaced in one step: a crash leaves the old record or the new one, never none, so the
    // ownership of a ruleset that is loaded is never lost on the way.
    auto written = platform::fs::writeAtomic(mainRulesetRecordFile, *bytes, 0600);
    if (written) return {};
    // In place already, only its directory unsynced: a power loss may bring the old record back,
    // but pf then starts with its stock ruleset and a record from before the boot is dropped.
    if (auto now = platform::fs::readFile(mainRulesetRecordFile); now && *now == *bytes) {
        notes.push_back(
            noteError("the main ruleset record is written but may not outlive a power loss: "
                      "%{public}s",
                      written.error().message));
        return {};
    }
    // A ruleset of ours that no record names could never be taken down again, and the old record
    // would claim what is not loaded: the load goes, the old record stays.
    std::string why = "could not record which main ruleset ULVEX loaded, so it was taken back: " +
                      written.error().message;
    if (auto undone = takeBackLoad(*previous); !undone) {
        why += "; taking it back failed too: " + undone.error().message +
               " — sudo pfctl -f /etc/pf.conf restores Apple's stock ruleset";
    }
    notes.push_back(noteError("%{public}s", why));
    return fail(why);
}

}  // namespace

Expected<std::optional<MainRulesetRecord>> readMainRulesetRecord() {
    auto contents = platform::fs::readFile(mainRulesetRecordFile);
    if (!contents) {
        if (contents.error().missing()) return std::nullopt;
        return fail(contents.error().message);
    }
    return decoded(*contents);
}

Notes clearMainRulesetRecord() {
    // One left behind would go on claiming a ruleset: what cannot be removed is emptied ("{}"
    // reads as no record).
    return withdrawNote(mainRulesetRecordFile, "the main ruleset record", "{}",
                        platform::fs::Outlives::powerLoss);
}

bool mainRulesetRecordPredatesBoot() {
    return predatesBoot(mainRulesetRecordFile);
}

Expected<void> loadOwnMainRuleset(const std::string& ruleset, OwnRulesetShape shape,
                                  const LANIsolationParams& params, Notes& notes) {
    if (auto noted = noteLoadUnderWay(shape, params); !noted) return noted;
    auto recorded = loadAndRecord(ruleset, shape, params, notes);
    append(notes, withdrawNote(mainRulesetLoadingFile, "the note of the main ruleset load",
                               settledNote, platform::fs::Outlives::processCrash));
    return recorded;
}

Expected<bool> mainRulesetLoadWasCutShort() {
    auto there = platform::fs::present(mainRulesetLoadingFile);
    if (!there) return fail(there.error().message);
    return *there;
}

Notes finishMainRulesetLoadCutShort() {
    auto note = platform::fs::readFile(mainRulesetLoadingFile);
    if (!note) {
        // Left for the next start: nothing is loaded on a guess.
        if (note.error().missing()) return {};
        return {noteError("could not read the note of a main ruleset load cut short: %{public}s",
                          note.error().message)};
    }
    auto json = nlohmann::json::parse(*note, nullptr, false);
    std::optional<OwnRulesetShape> shape;
    std::optional<LANIsolationParams> params;
    if (json.is_object() && json.contains("shape") && json["shape"].is_string() &&
        json.contains("params")) {
        shape = HardKillProof::ownRulesetShape(json["shape"].get<std::string>());
        params = decodedLANIsolationParams(json["params"]);
    }
    if (!shape || !params || predatesBoot(mainRulesetLoadingFile)) {
        return withdrawNote(mainRulesetLoadingFile, "the note of the main ruleset load",
                            settledNote, platform::fs::Outlives::powerLoss);
    }
    Notes notes;
    const bool isolation = *shape == OwnRulesetShape::isolation;
    auto loaded = isolation ? pfctlLoadEnableAndFlush(PFRuleBuilder::renderFullRuleset(*params),
                                                      *params, notes)
                            : loadOwnMainRuleset(PFRuleBuilder::renderIsolationSuspendedRuleset(),
                                                 *shape, *params, notes);
    if (!loaded) {
        append(notes, withdrawNote(mainRulesetLoadingFile, "the note of the main ruleset load",
                                   settledNote, platform::fs::Outlives::powerLoss));
        notes.push_back(noteError(
            "a load of ULVEX's own main ruleset (%{public}s) was cut short, and loading it again "
            "failed: %{public}s",
            std::string(HardKillProof::rawValue(*shape)), loaded.error().message));
        return notes;
    }
    notes.push_back(noteNotice(
        "a load of ULVEX's own main ruleset (%{public}s) was cut short — loaded again and "
        "recorded",
        std::string(HardKillProof::rawValue(*shape))));
    return notes;
}

Expected<void> pfctlLoadEnableAndFlush(const std::string& ruleset, const LANIsolationParams& params,
                                       Notes& notes) {
    if (auto loaded = loadOwnMainRuleset(ruleset, OwnRulesetShape::isolation, params, notes);
        !loaded)
        return loaded;
    if (auto enabled = pfctlEnable(); !enabled) return enabled;
    if (auto flushed = pfctlFlushStates(); !flushed) {
        notes.push_back(noteNotice(
            "state flush failed, continuing (isolation blocks new flows anyway): %{public}s",
            flushed.error().message));
    }
    return {};
}

Expected<MainRulesetPlan> mainRulesetPlan(bool liveReadable, std::string_view liveDump) {
    auto read = readMainRulesetRecord();
    if (!read) return fail(read.error().message);
    const auto& record = *read;
    if (!record) return MainRulesetPlan::leaveAlone();
    auto shape = HardKillProof::ownRulesetShape(record->shape);
    if (!shape || !liveReadable) return MainRulesetPlan::leaveAlone();
    if (sameRuleset(record->dump, liveDump)) {
        return *shape == OwnRulesetShape::isolation ? MainRulesetPlan::suspendIsolation()
                                                    : MainRulesetPlan::alreadySuspended();
    }
    return MainRulesetPlan::replaced(
        "ULVEX's LAN isolation is no longer the pf ruleset that is loaded — something else has "
        "replaced it, so ULVEX will not write over it");
}

Expected<std::optional<LANIsolationParams>> isolationToRestore() {
    auto read = readMainRulesetRecord();
    if (!read) return fail(read.error().message);
    const auto& record = *read;
    if (!record) return std::nullopt;
    auto listing = runPfctl({"-sr"});
    // The full isolation ruleset itself, or anything else, is not put back.
    if (listing.code == 0 &&
        HardKillProof::ownRulesetShape(record->shape) == OwnRulesetShape::isolationSuspended &&
        sameRuleset(record->dump, listing.out)) {
        return std::optional<LANIsolationParams>(record->params);
    }
    return std::optional<LANIsolationParams>();
}

IsolationRestore restoreSuspendedIsolation(const LANIsolationParams& params) {
    if (blackoutRuleState() != HardKillState::Rules::absent) {
        return {{noteError(
                    "engage failed after ULVEX suspended your LAN isolation, and a blackout "
                    "ruleset is STILL loaded — the isolation was deliberately not put back, "
                    "because its pass rules are evaluated before the blackout and would let the "
                    "gateway, DHCP and DNS out of a machine that is otherwise cut off. Turn Hard "
                    "Kill off to get the isolation back, or run hardkill-deactivate.sh as root.")},
                "the LAN isolation it suspended was not put back, as a blackout ruleset is still "
                "loaded"};
    }
    IsolationRestore restore;
    if (auto done = pfctlLoadEnableAndFlush(PFRuleBuilder::renderFullRuleset(params), params,
                                            restore.notes);
        !done) {
        restore.notes.push_back(noteError(
            "engage failed and ULVEX could NOT put your LAN isolation back: %{public}s — the local "
            "network is reachable again although you asked for it to be isolated. ULVEX re-applies "
            "it on the next network change; sudo pfctl -f %{public}s restores Apple's stock "
            "ruleset.",
            done.error().message, std::string("/etc/pf.conf")));
        restore.undone =
            "the LAN isolation it suspended could not be put back: " + done.error().message;
        return restore;
    }
    restore.notes.push_back(
        noteNotice("engage failed — the LAN isolation ULVEX had suspended is loaded again"));
    return restore;
}

}  // namespace ulvex::pf
