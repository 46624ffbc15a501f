// The LAN isolation request a Hard Kill residue held back, and what a lift does with it.
#include <mutex>

#include <nlohmann/json.hpp>

#include "pf/HardKillProof.h"
#include "pf/LANIsolation.h"
#include "pf/MainRulesetRecord.h"
#include "pf/PFCommands.h"
#include "pf/PFRuleBuilder.h"
#include "pf/RecordFiles.h"
#include "pf/StatePaths.h"
#include "pf/TokenStore.h"
#include "platform/fs.h"
#include "platform/ignore_failure.h"

namespace ulvex::pf {
namespace {

using Pending = PendingLANIsolationRequest;

std::mutex pendingMutex;
Pending pending;

// What a settled request file holds: no request, so the next start only removes it.
constexpr std::string_view settledRequest = R"({"request":"none"})";

std::optional<std::string> encoded(const Pending& request) {
    try {
        nlohmann::json json = {
            {"request", request.kind == Pending::Case::engage ? "engage" : "disengage"}};
        if (request.kind == Pending::Case::engage) json["params"] = encodedJSON(request.params);
        return json.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // not UTF-8
    }
}

std::optional<Pending> decoded(const std::string& bytes) {
    auto json = nlohmann::json::parse(bytes, nullptr, false);
    if (!json.is_object() || !json.contains("request") || !json["request"].is_string())
        return std::nullopt;
    const auto kind = json["request"].get<std::string>();
    if (kind == "disengage") return Pending{Pending::Case::disengage, {}};
    if (kind != "engage" || !json.contains("params")) return std::nullopt;
    auto params = decodedLANIsolationParams(json["params"]);
    if (!params) return std::nullopt;
    return Pending{Pending::Case::engage, *params};
}

Notes removeRequestFile() {
    // Only a crash of the helper must find it gone: a reboot drops it anyway.
    if (auto there = platform::fs::present(lanIsolationRequestFile); there && !*there) return {};
    return withdrawNote(lanIsolationRequestFile, "the held-back LAN isolation request",
                        settledRequest, platform::fs::Outlives::processCrash);
}

}  // namespace

PendingLANIsolationRequest pendingLANIsolationRequest() {
    std::lock_guard lock(pendingMutex);
    return pending;
}

void setPendingLANIsolationRequest(PendingLANIsolationRequest request) {
    std::lock_guard lock(pendingMutex);
    pending = std::move(request);
}

Expected<void> holdBackLANIsolationRequest(PendingLANIsolationRequest request) {
    auto bytes = encoded(request);
    if (!bytes) return fail("the request cannot be recorded (its texts are not UTF-8)");
    platform::ignoreFailure(platform::fs::createDirectories(stateDirectory, 0755),
                            "a missing directory fails the write below, which is returned");
    // pf starts afresh at boot and a request from before it is dropped: only a crash of the
    // helper must leave it whole.
    if (auto written = platform::fs::writeAtomic(lanIsolationRequestFile, *bytes, 0600,
                                                 platform::fs::Outlives::processCrash);
        !written)
        return fail(written.error().message);
    // Kept only once it is on disk: a request a restart would forget is never carried out.
    setPendingLANIsolationRequest(request);
    return {};
}

Notes forgetLANIsolationRequest() {
    setPendingLANIsolationRequest({});
    return removeRequestFile();
}

Expected<bool> lanIsolationRequestOnDisk() {
    auto there = platform::fs::present(lanIsolationRequestFile);
    if (!there) return fail(there.error().message);
    return *there;
}

Expected<void> takeUpHeldBackLANIsolationRequest(Notes& notes) {
    auto contents = platform::fs::readFile(lanIsolationRequestFile);
    if (!contents && !contents.error().missing()) {
        return fail("could not read the held-back LAN isolation request: " +
                    contents.error().message);
    }
    auto request = contents ? decoded(*contents) : std::nullopt;
    auto writtenAt = platform::fs::modificationDate(lanIsolationRequestFile);
    auto bootedAt = systemBootedAt();
    // Like the records: a date that cannot be read does not make it older than the boot.
    if (!request || (writtenAt && bootedAt && *writtenAt < *bootedAt)) {
        append(notes, forgetLANIsolationRequest());
        return {};
    }
    setPendingLANIsolationRequest(*request);
    return {};
}

Expected<std::optional<LANIsolationParams>> isolationToPutBackAfterLift() {
    const auto request = pendingLANIsolationRequest();
    switch (request.kind) {
        case Pending::Case::disengage:
            return std::optional<LANIsolationParams>();
        case Pending::Case::engage:
            return std::optional<LANIsolationParams>(request.params);
        case Pending::Case::none:
            break;
    }
    return isolationToRestore();
}

bool carryOutHeldBackDisengage(Notes& notes) {
    auto read = readMainRulesetRecord();
    if (!read) {
        notes.push_back(noteError(
            "LAN isolation was turned off while Hard Kill held pf, but %{public}s — pf left "
            "untouched; the next lift or start tries again",
            read.error().message));
        return false;
    }
    const auto& record = *read;
    if (!record || !HardKillProof::ownRulesetShape(record->shape)) return true;  // nothing of ours
    auto listing = runPfctl({"-sr"});
    if (listing.code != 0) {
        notes.push_back(noteError(
            "LAN isolation was turned off while Hard Kill held pf, but pfctl -sr did not answer "
            "(%{public}d) — pf left untouched; the next lift or start tries again",
            listing.code));
        return false;
    }
    if (HardKillProof::normalisedDump(record->dump) != HardKillProof::normalisedDump(listing.out)) {
        append(notes, clearMainRulesetRecord());
        notes.push_back(noteNotice(
            "LAN isolation was turned off while Hard Kill held pf: something else has replaced "
            "ULVEX's ruleset since — pf left untouched, record dropped"));
        return true;
    }
    if (auto done = pfctlLoad(std::nullopt); !done) {
        notes.push_back(noteError(
            "LAN isolation was turned off while Hard Kill held pf, and the stock main ruleset "
            "could not be loaded: %{public}s — the next lift or start tries again",
            done.error().message));
        return false;
    }
    append(notes, clearMainRulesetRecord());
    notes.push_back(noteNotice(
        "LAN isolation was turned off while Hard Kill held pf — stock main ruleset restored"));
    return true;
}

Expected<void> settleLANIsolationAfterBlackout(std::optional<LANIsolationParams>& restored,
                                               Notes& notes) {
    restored.reset();
    // The user's last word may be on disk only (a start that could not read it, or did not get
    // that far): nothing is put back or taken down without it.
    if (pendingLANIsolationRequest().kind == Pending::Case::none) {
        auto onDisk = lanIsolationRequestOnDisk();
        if (!onDisk) return fail(onDisk.error().message);
        if (*onDisk) {
            if (auto taken = takeUpHeldBackLANIsolationRequest(notes); !taken) return taken;
        }
    }
    if (pendingLANIsolationRequest().kind == Pending::Case::disengage) {
        if (carryOutHeldBackDisengage(notes)) append(notes, forgetLANIsolationRequest());
        return {};
    }
    auto wanted = isolationToPutBackAfterLift();
    if (!wanted) return fail(wanted.error().message);
    const auto& isolation = *wanted;
    Expected<void> loaded;
    if (isolation)
        loaded = pfctlLoadEnableAndFlush(PFRuleBuilder::renderFullRuleset(*isolation), *isolation,
                                         notes);
    // Settled either way: a request whose own load failed is not tried again by a later lift.
    append(notes, forgetLANIsolationRequest());
    if (loaded) restored = isolation;
    return loaded;
}

void resetLANIsolationProcessState() {
    setPendingLANIsolationRequest({});
}

}  // namespace ulvex::pf
