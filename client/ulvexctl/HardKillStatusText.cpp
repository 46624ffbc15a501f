#include "HardKillStatusText.h"

#include "AccountName.h"

namespace ulvex::ctl {
namespace {

client::Value optionalText(const std::optional<std::string>& text) {
    return text ? client::Value(*text) : client::Value();
}

}  // namespace

std::string unknownText(const std::string& error) {
    // The helper's own words may say UNKNOWN already: once is enough.
    return error.find("UNKNOWN") != std::string::npos ? error : "UNKNOWN — " + error;
}

std::optional<bool> standingOf(const Called& status) {
    if (!status.replied() || textAt(status.values(), 2)) return std::nullopt;
    return flagAt(status.values(), 0);
}

std::string markerText(bool marker) {
    return marker ? "reboot marker present" : "no reboot marker";
}

bool proofSaysNotEnforced(const client::List& proof) {
    return !flagAt(proof, 0) &&
           textAt(proof, 1) == "pf is not enforcing — loaded rules block nothing";
}

bool standingButNotEnforced(const HardKillReading& reading) {
    return reading.status.replied() && flagAt(reading.status.values(), 0) &&
           !textAt(reading.status.values(), 2) && reading.proof.replied() &&
           proofSaysNotEnforced(reading.proof.values());
}

HardKillReading readHardKill(const Context& context) {
    HardKillReading reading;
    reading.status = context.call(protocol::Selector::readHardKillStatus, {});
    if (reading.status.replied() && flagAt(reading.status.values(), 0))
        reading.proof = context.call(protocol::Selector::readHardKillProof, {});
    if (reading.status.replied())
        reading.lan = context.call(protocol::Selector::readLANIsolationStatus, {});
    return reading;
}

std::string hardKillText(const HardKillReading& reading) {
    const auto& values = reading.status.values();
    const bool loaded = flagAt(values, 0);
    const bool marker = flagAt(values, 1);
    if (auto error = textAt(values, 2)) return unknownText(*error) + "; " + markerText(marker);
    if (!loaded)
        return "off — no blackout rules loaded, " +
               std::string(marker ? "but the reboot marker is present (the next start re-applies "
                                    "the blackout)"
                                  : "no reboot marker");
    std::string proven = "proof unavailable";
    if (reading.proof.replied()) {
        const auto& proof = reading.proof.values();
        if (flagAt(proof, 0)) {
            proven = "proven";
        } else if (auto reason = textAt(proof, 1)) {
            proven = "NOT proven (" + *reason + ")";
        } else {
            proven = "NOT proven (" + textAt(proof, 2).value_or("no reason given") + ")";
        }
    }
    std::string owner = "owner unknown";
    if (reading.lan.replied()) {
        auto uid = integerAt(reading.lan.values(), 5);
        owner = uid ? "owner " + accountText(*uid) : "no owner recorded (any account may lift it)";
    }
    if (standingButNotEnforced(reading))
        return "STANDING but NOT enforced (" + *textAt(reading.proof.values(), 1) + ") — " + owner +
               ", " + markerText(marker);
    return "STANDING, " + proven + " — " + owner + ", " + markerText(marker);
}

Fields hardKillFields(const HardKillReading& reading) {
    const auto& values = reading.status.values();
    Fields fields = namedValues(*reading.status.method, values);
    client::Value proven, reason;
    if (reading.proof.replied()) {
        proven = client::Value(flagAt(reading.proof.values(), 0));
        auto why = textAt(reading.proof.values(), 1);
        reason = optionalText(why ? why : textAt(reading.proof.values(), 2));
    }
    client::Value owner, ownerName;
    if (reading.lan.replied())
        if (auto uid = integerAt(reading.lan.values(), 5)) {
            owner = client::Value(*uid);
            if (auto name = accountName(*uid); !name.empty()) ownerName = client::Value(name);
        }
    // Proven: a blackout stands and the proof holds; false without one; null when not known.
    const auto standing = standingOf(reading.status);
    if (standing == false) proven = client::Value(false);
    if (!standing) proven = client::Value();
    fields.emplace_back("standing", standing ? client::Value(*standing) : client::Value());
    fields.emplace_back("proven", proven);
    fields.emplace_back("proofReason", reason);
    fields.emplace_back("hardKillOwner", owner);
    fields.emplace_back("hardKillOwnerName", ownerName);
    return fields;
}

}  // namespace ulvex::ctl
