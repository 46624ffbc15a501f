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
    if (!status.replied() || status.reply().text("error")) return std::nullopt;
    return status.reply().flag("rulesLoaded");
}

std::string markerText(bool marker) {
    return marker ? "reboot marker present" : "no reboot marker";
}

bool proofSaysNotEnforced(const Reply& proof) {
    return !proof.flag("proven") &&
           proof.text("reason") == "pf is not enforcing — loaded rules block nothing";
}

bool standingButNotEnforced(const HardKillReading& reading) {
    return reading.status.replied() && reading.status.reply().flag("rulesLoaded") &&
           !reading.status.reply().text("error") && reading.proof.replied() &&
           proofSaysNotEnforced(reading.proof.reply());
}

HardKillReading readHardKill(const Context& context) {
    HardKillReading reading;
    reading.status = context.call(protocol::Selector::readHardKillStatus, {});
    if (reading.status.replied() && reading.status.reply().flag("rulesLoaded"))
        reading.proof = context.call(protocol::Selector::readHardKillProof, {});
    if (reading.status.replied())
        reading.lan = context.call(protocol::Selector::readLANIsolationStatus, {});
    return reading;
}

std::string hardKillText(const HardKillReading& reading) {
    const Reply status = reading.status.reply();
    const bool loaded = status.flag("rulesLoaded");
    const bool marker = status.flag("markerPresent");
    if (auto error = status.text("error")) return unknownText(*error) + "; " + markerText(marker);
    if (!loaded)
        return "off — no blackout rules loaded, " +
               std::string(marker ? "but the reboot marker is present (the next start re-applies "
                                    "the blackout)"
                                  : "no reboot marker");
    std::string proven = "proof unavailable";
    if (reading.proof.replied()) {
        const Reply proof = reading.proof.reply();
        if (proof.flag("proven")) {
            proven = "proven";
        } else if (auto reason = proof.text("reason")) {
            proven = "NOT proven (" + *reason + ")";
        } else {
            proven = "NOT proven (" + proof.text("error").value_or("no reason given") + ")";
        }
    }
    std::string owner = "owner unknown";
    if (reading.lan.replied()) {
        auto uid = reading.lan.reply().integer("hardKillOwner");
        owner = uid ? "owner " + accountText(*uid) : "no owner recorded (any account may lift it)";
    }
    if (standingButNotEnforced(reading))
        return "STANDING but NOT enforced (" + *reading.proof.reply().text("reason") + ") — " +
               owner + ", " + markerText(marker);
    return "STANDING, " + proven + " — " + owner + ", " + markerText(marker);
}

Fields hardKillFields(const HardKillReading& reading) {
    Fields fields = namedValues(*reading.status.method, reading.status.values());
    client::Value proven, reason;
    if (reading.proof.replied()) {
        proven = client::Value(reading.proof.reply().flag("proven"));
        auto why = reading.proof.reply().text("reason");
        reason = optionalText(why ? why : reading.proof.reply().text("error"));
    }
    client::Value owner, ownerName;
    if (reading.lan.replied())
        if (auto uid = reading.lan.reply().integer("hardKillOwner")) {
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
