#include "pf/MainRulesetRecord.h"

#include <nlohmann/json.hpp>

#include "pf/PFCommands.h"
#include "pf/PFRuleBuilder.h"
#include "pf/RulesetAnalysis.h"
#include "pf/StatePaths.h"
#include "pf/TokenStore.h"
#include "platform/fs.h"
#include "platform/ignore_failure.h"
#include "service/StaticLog.h"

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

// The note of a load under way: the shape and the parameters it is rendered from.
void noteLoadUnderWay(OwnRulesetShape shape, const LANIsolationParams& params) {
    try {
        nlohmann::json json = {{"shape", std::string(HardKillProof::rawValue(shape))},
                               {"params", encodedJSON(params)}};
        platform::ignoreFailure(platform::fs::createDirectories(stateDirectory, 0755),
                                "a missing directory fails the write below, which is logged");
        // pf starts afresh at boot and a note from before it is dropped: only a crash of the
        // helper must leave the note whole, so it costs no fsync.
        if (auto noted = platform::fs::writeAtomic(mainRulesetLoadingFile, json.dump(), 0600,
                                                   platform::fs::Outlives::processCrash);
            !noted)
            service::staticLog().error(
                "could not note the main ruleset load under way — a crash during it will not be "
                "finished at the next start: %{public}s",
                noted.error().message);
    } catch (const nlohmann::json::exception&) {
        // Not UTF-8: no note, as there would be no record.
    }
}

// A record that cannot be removed stays behind and is read again later: said at error level.
void removeLogged(const std::string& path, std::string_view what,
                  platform::fs::Outlives outlives = platform::fs::Outlives::powerLoss) {
    if (auto removed = platform::fs::remove(path, outlives); !removed)
        service::staticLog().error("could not clear %{public}s: %{public}s", std::string(what),
                                   removed.error().message);
}

bool predatesBoot(const std::string& path) {
    auto writtenAt = platform::fs::modificationDate(path);
    auto bootedAt = systemBootedAt();
    return writtenAt && bootedAt && *writtenAt < *bootedAt;
}

[[nodiscard]] Expected<void> loadAndRecord(const std::string& ruleset, OwnRulesetShape shape,
                                           const LANIsolationParams& params) {
    // pf keeps what it had on a failed load; so does the record.
    if (auto loaded = pfctlLoad(ruleset); !loaded) return loaded;

    auto listing = runPfctl({"-sr"});
    if (listing.code != 0) {
        service::staticLog().error(
            "loaded ULVEX's own main ruleset but pfctl -sr did not answer (%{public}d) — dropping "
            "the ownership record, so a later blackout will not write over the main ruleset",
            listing.code);
        clearMainRulesetRecord();
        return {};
    }

    auto bytes = encoded({std::string(HardKillProof::rawValue(shape)), listing.out, params});
    if (!bytes) {
        clearMainRulesetRecord();
        return {};
    }
    platform::ignoreFailure(platform::fs::createDirectories(stateDirectory, 0755),
                            "a missing directory fails the write below, which is logged");
    // Replaced in one step: a crash leaves the old record or the new one, never none, so the
    // ownership of a ruleset that is loaded is never lost on the way.
    if (!platform::fs::writeAtomic(mainRulesetRecordFile, *bytes, 0600)) {
        service::staticLog().error(
            "could not record which main ruleset ULVEX loaded — a later blackout will leave the "
            "main ruleset alone");
        clearMainRulesetRecord();
    }
    return {};
}

}  // namespace

std::optional<MainRulesetRecord> readMainRulesetRecord() {
    auto contents = platform::fs::readFile(mainRulesetRecordFile);
    if (!contents) return std::nullopt;
    return decoded(*contents);
}

void clearMainRulesetRecord() {
    removeLogged(mainRulesetRecordFile, "the main ruleset record");
}

bool mainRulesetRecordPredatesBoot() {
    return predatesBoot(mainRulesetRecordFile);
}

Expected<void> loadOwnMainRuleset(const std::string& ruleset, OwnRulesetShape shape,
                                  const LANIsolationParams& params) {
    noteLoadUnderWay(shape, params);
    auto recorded = loadAndRecord(ruleset, shape, params);
    removeLogged(mainRulesetLoadingFile, "the note of the main ruleset load",
                 platform::fs::Outlives::processCrash);
    return recorded;
}

bool mainRulesetLoadWasCutShort() {
    return platform::fs::exists(mainRulesetLoadingFile);
}

void finishMainRulesetLoadCutShort() {
    const auto& log = service::staticLog();
    auto note = platform::fs::readFile(mainRulesetLoadingFile);
    auto json = note ? nlohmann::json::parse(*note, nullptr, false) : nlohmann::json();
    std::optional<OwnRulesetShape> shape;
    std::optional<LANIsolationParams> params;
    if (json.is_object() && json.contains("shape") && json["shape"].is_string() &&
        json.contains("params")) {
        shape = HardKillProof::ownRulesetShape(json["shape"].get<std::string>());
        params = decodedLANIsolationParams(json["params"]);
    }
    if (!shape || !params || predatesBoot(mainRulesetLoadingFile)) {
        removeLogged(mainRulesetLoadingFile, "the note of the main ruleset load");
        return;
    }
    const bool isolation = *shape == OwnRulesetShape::isolation;
    auto loaded =
        isolation
            ? pfctlLoadEnableAndFlush(PFRuleBuilder::renderFullRuleset(*params), *params)
            : loadOwnMainRuleset(PFRuleBuilder::renderIsolationSuspendedRuleset(), *shape, *params);
    if (!loaded) {
        removeLogged(mainRulesetLoadingFile, "the note of the main ruleset load");
        log.error(
            "a load of ULVEX's own main ruleset (%{public}s) was cut short, and loading it again "
            "failed: %{public}s",
            std::string(HardKillProof::rawValue(*shape)), loaded.error().message);
        return;
    }
    log.notice(
        "a load of ULVEX's own main ruleset (%{public}s) was cut short — loaded again and "
        "recorded",
        std::string(HardKillProof::rawValue(*shape)));
}

Expected<void> pfctlLoadEnableAndFlush(const std::string& ruleset,
                                       const LANIsolationParams& params) {
    if (auto loaded = loadOwnMainRuleset(ruleset, OwnRulesetShape::isolation, params); !loaded)
        return loaded;
    if (auto enabled = pfctlEnable(); !enabled) return enabled;
    if (auto flushed = pfctlFlushStates(); !flushed) {
        service::staticLog().notice(
            "state flush failed, continuing (isolation blocks new flows anyway): %{public}s",
            flushed.error().message);
    }
    return {};
}

MainRulesetPlan mainRulesetPlan(bool liveReadable, std::string_view liveDump) {
    auto record = readMainRulesetRecord();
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

std::optional<LANIsolationParams> isolationToRestore() {
    auto record = readMainRulesetRecord();
    if (!record) return std::nullopt;
    auto listing = runPfctl({"-sr"});
    // The full isolation ruleset itself, or anything else, is not put back.
    if (listing.code == 0 &&
        HardKillProof::ownRulesetShape(record->shape) == OwnRulesetShape::isolationSuspended &&
        sameRuleset(record->dump, listing.out)) {
        return record->params;
    }
    return std::nullopt;
}

void restoreSuspendedIsolation(const LANIsolationParams& params) {
    const auto& log = service::staticLog();
    if (blackoutRuleState() != HardKillState::Rules::absent) {
        log.error(
            "engage failed after ULVEX suspended your LAN isolation, and a blackout ruleset is "
            "STILL loaded — the isolation was deliberately not put back, because its pass rules "
            "are evaluated before the blackout and would let the gateway, DHCP and DNS out of a "
            "machine that is otherwise cut off. Turn Hard Kill off to get the isolation back, or "
            "run hardkill-deactivate.sh as root.");
        return;
    }
    if (auto done = pfctlLoadEnableAndFlush(PFRuleBuilder::renderFullRuleset(params), params);
        !done) {
        log.error(
            "engage failed and ULVEX could NOT put your LAN isolation back: %{public}s — the local "
            "network is reachable again although you asked for it to be isolated. ULVEX re-applies "
            "it on the next network change; sudo pfctl -f %{public}s restores Apple's stock "
            "ruleset.",
            done.error().message, std::string("/etc/pf.conf"));
        return;
    }
    log.notice("engage failed — the LAN isolation ULVEX had suspended is loaded again");
}

}  // namespace ulvex::pf
