// Whether ULVEX's LAN isolation is in force: the main ruleset record, checked against the live
// main ruleset (the record alone may describe a ruleset something else has replaced since). Like
// the Hard Kill queries it takes no pf lock, so it may see an engage or a lift half done.
#include "pf/HardKillProof.h"
#include "pf/HardKillRecords.h"
#include "pf/LANIsolation.h"
#include "pf/MainRulesetRecord.h"
#include "pf/PFCommands.h"
#include "service/HelperService.h"
#include "service/ReplyOutcome.h"

namespace ulvex {
namespace {

using Text = std::optional<std::string>;
using StatusOutcome =
    service::Outcome<bool, bool, Text, Text, Text, std::optional<std::int64_t>, Text>;

StatusOutcome lanIsolationStatus() {
    std::optional<std::int64_t> owner;
    // An owner record that cannot be read is said, never shown as "no owner".
    std::optional<std::string> unread;
    if (auto uid = pf::readHardKillOwner(); !uid) {
        unread = uid.error().message + " — the owner of the blackout is UNKNOWN";
    } else if (*uid) {
        owner = **uid;
    }
    auto notIsolated = [&](Text error) {
        return StatusOutcome(false, false, std::nullopt, std::nullopt, std::nullopt, owner,
                             std::move(error));
    };
    // A request a blackout held back is the user's last word: an engage is loaded at the lift,
    // and after a disengage nothing comes back, whatever the record still says.
    const auto held = pf::pendingLANIsolationRequest();
    using Held = pf::PendingLANIsolationRequest::Case;
    if (held.kind == Held::engage) {
        return StatusOutcome(false, true, held.params.interface, held.params.subnetV4,
                             held.params.gatewayV4, owner, unread);
    }
    if (held.kind == Held::disengage) return notIsolated(unread);
    auto read = pf::readMainRulesetRecord();
    if (!read) {
        return notIsolated(read.error().message +
                           " — whether ULVEX's LAN isolation is loaded is UNKNOWN");
    }
    const auto& record = *read;
    auto shape = record ? pf::HardKillProof::ownRulesetShape(record->shape) : std::nullopt;
    if (!shape) return notIsolated(unread);
    auto listing = pf::runPfctl({"-sr"});
    if (listing.code != 0) {
        return notIsolated(pf::pfctlUnread("pfctl -sr", listing) +
                           " — whether ULVEX's LAN isolation is loaded is UNKNOWN");
    }
    if (pf::HardKillProof::normalisedDump(record->dump) !=
        pf::HardKillProof::normalisedDump(listing.out)) {
        return notIsolated(unread);
    }
    const auto& params = record->params;
    const bool isolated = *shape == pf::HardKillProof::OwnRulesetShape::isolation;
    return StatusOutcome(isolated, !isolated, params.interface, params.subnetV4, params.gatewayV4,
                         owner, unread);
}

}  // namespace

void HelperService::readLANIsolationStatus(LANIsolationStatusReply reply) {
    lanIsolationStatus().report(log, reply);
}

}  // namespace ulvex
