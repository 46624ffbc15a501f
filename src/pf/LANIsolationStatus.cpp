// Whether ULVEX's LAN isolation is in force: the main ruleset record, checked against the live
// main ruleset (the record alone may describe a ruleset something else has replaced since). Like
// the Hard Kill queries it takes no pf lock, so it may see an engage or a lift half done.
#include "pf/HardKillProof.h"
#include "pf/HardKillRecords.h"
#include "pf/LANIsolation.h"
#include "pf/MainRulesetRecord.h"
#include "pf/PFCommands.h"
#include "service/HelperService.h"

namespace ulvex {

void HelperService::readLANIsolationStatus(LANIsolationStatusReply reply) {
    std::optional<std::int64_t> owner;
    // An owner record that cannot be read is said, never shown as "no owner".
    std::optional<std::string> unread;
    if (auto uid = pf::readHardKillOwner(); !uid) {
        unread = uid.error().message + " — the owner of the blackout is UNKNOWN";
    } else if (*uid) {
        owner = **uid;
    }
    // A request a blackout held back is the user's last word: an engage is loaded at the lift,
    // and after a disengage nothing comes back, whatever the record still says.
    const auto held = pf::pendingLANIsolationRequest();
    using Held = pf::PendingLANIsolationRequest::Case;
    if (held.kind == Held::engage) {
        reply(false, true, held.params.interface, held.params.subnetV4, held.params.gatewayV4,
              owner, unread);
        return;
    }
    if (held.kind == Held::disengage) {
        reply(false, false, std::nullopt, std::nullopt, std::nullopt, owner, unread);
        return;
    }
    auto read = pf::readMainRulesetRecord();
    if (!read) {
        reply(false, false, std::nullopt, std::nullopt, std::nullopt, owner,
              read.error().message + " — whether ULVEX's LAN isolation is loaded is UNKNOWN");
        return;
    }
    const auto& record = *read;
    auto shape = record ? pf::HardKillProof::ownRulesetShape(record->shape) : std::nullopt;
    if (!shape) {
        reply(false, false, std::nullopt, std::nullopt, std::nullopt, owner, unread);
        return;
    }
    auto listing = pf::runPfctl({"-sr"});
    if (listing.code != 0) {
        reply(false, false, std::nullopt, std::nullopt, std::nullopt, owner,
              pf::pfctlUnread("pfctl -sr", listing) +
                  " — whether ULVEX's LAN isolation is loaded is UNKNOWN");
        return;
    }
    if (pf::HardKillProof::normalisedDump(record->dump) !=
        pf::HardKillProof::normalisedDump(listing.out)) {
        reply(false, false, std::nullopt, std::nullopt, std::nullopt, owner, unread);
        return;
    }
    const auto& params = record->params;
    const bool isolated = *shape == pf::HardKillProof::OwnRulesetShape::isolation;
    reply(isolated, !isolated, params.interface, params.subnetV4, params.gatewayV4, owner, unread);
}

}  // namespace ulvex
