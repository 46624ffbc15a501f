#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "PFSimulatedMac.h"
#include "pf/HardKillReapply.h"
#include "pf/HardKillRecords.h"
#include "pf/LANIsolation.h"
#include "pf/PFCommands.h"
#include "pf/PFLock.h"
#include "pf/PFRuleBuilder.h"
#include "pf/StatePaths.h"
#include "pf/TokenStore.h"
#include "service/HelperService.h"

// A simulated Mac for the Hard Kill paths: requests as the protocol adapter makes them, and
// what stands afterwards (the records, the anchor, pf's references).
namespace ulvex::testing {

struct Reply {
    int count = 0;
    bool success = false;
    std::optional<std::string> message;
};

// The Hard Kill's footprint: on disk, in pf and in this process.
struct HardKillFootprint {
    bool marker = false;
    std::optional<std::uint32_t> owner;
    bool anchorLoaded = false;
    std::vector<std::string> pfReferences;  // the references the simulated pf holds
    std::vector<std::string> recorded;      // the tokens on disk
    bool engaged = false;

    bool operator==(const HardKillFootprint&) const = default;
};

inline void PrintTo(const HardKillFootprint& f, std::ostream* os) {
    auto list = [](const std::vector<std::string>& v) {
        std::string out;
        for (const auto& s : v)
            out += (out.empty() ? "" : ",") + s;
        return "[" + out + "]";
    };
    *os << "{marker=" << f.marker
        << " owner=" << (f.owner ? std::to_string(*f.owner) : std::string("none"))
        << " anchor=" << f.anchorLoaded << " pf=" << list(f.pfReferences)
        << " disk=" << list(f.recorded) << " engaged=" << f.engaged << "}";
}

class HardKillMac : public PFSimulatedMac {
  protected:
    void SetUp() override {
        PFSimulatedMac::SetUp();
        pf::resetLANIsolationProcessState();
    }

    Reply hardKill(bool engaged, std::uint32_t uid = 501) {
        HelperService service(uid);
        Reply reply;
        service.setHardKill(engaged, [&](bool success, std::optional<std::string> message) {
            ++reply.count;
            reply.success = success;
            reply.message = std::move(message);
        });
        return reply;
    }
    // Engaged as `uid`, then a clean slate for what the test looks at.
    void engaged(std::uint32_t uid = 501) {
        auto reply = hardKill(true, uid);
        ASSERT_TRUE(reply.success) << reply.message.value_or("");
        capture->clear();
    }
    Reply lanIsolation(bool enabled) {
        HelperService service(501);
        Reply reply;
        service.setLANIsolation(enabled, "en0", "192.168.1.1", "192.168.1.0/24", {"192.168.1.2"},
                                "", {}, {}, [&](bool success, std::optional<std::string> message) {
                                    ++reply.count;
                                    reply.success = success;
                                    reply.message = std::move(message);
                                });
        return reply;
    }

    // A helper that starts again (no reboot) with the marker but no blackout loaded, and whose
    // re-apply then fails with its rollback unable to empty the anchor while another program's
    // reference keeps pf enabled: the Mac is left dark. Whether the start said so.
    bool reapplyFailsLeavingTheMacDark() {
        EXPECT_TRUE(pf::pfctlFlushAnchor());
        EXPECT_EQ(mac.pfctl({"-E"}).code, 0);
        fault({"/sbin/pfctl", "-F", "states", "--exit", "1"});
        fault({"/sbin/pfctl", "-a", pf::blackoutAnchor, "-F", "rules", "--exit", "1"});
        pf::resetHardKillProcessState();
        pf::resetLANIsolationProcessState();
        pf::reapplyHardKillAtBoot();
        for (const auto& line : lines())
            if (line.find("FAILED but the machine is DARK") != std::string::npos) return true;
        return false;
    }

    HardKillFootprint footprint() const {
        HardKillFootprint f;
        f.marker = pf::hardKillFlagExists().value();
        f.owner = pf::readHardKillOwner().value();
        f.anchorLoaded = anchorLoaded();
        f.pfReferences = pfReferences();
        const auto allHeld = pf::allHeldTokens().value();
        for (const auto& held : allHeld)
            f.recorded.push_back(held.token);
        f.engaged = pf::hardKillEngaged();
        return f;
    }
    // Standing, owned by `owner`, held by exactly the one recorded reference `token`.
    static HardKillFootprint standing(std::uint32_t owner, const std::string& token) {
        return {true, owner, true, {token}, {token}, true};
    }
    bool anchorLoaded() const {
        return mac.pfctl({"-a", pf::blackoutAnchor, "-sr"})
                   .out.find(pf::PFRuleBuilder::hardKillCatchAll) != std::string::npos;
    }
    std::string mainRuleset() const { return mac.pfctl({"-sr"}).out; }
    bool isolating() const { return mainRuleset().find("pass quick on en0") != std::string::npos; }
    // Whether a packet to 1.1.1.1 leaves the Mac.
    bool online() const { return mac.sim("traffic", {"--to", "1.1.1.1"}).code == 0; }

    bool logged(const std::string& line) const {
        for (const auto& l : lines())
            if (l == line) return true;
        return false;
    }
    // Tools called so far, by path.
    std::size_t callsOf(const std::string& tool) const {
        std::size_t n = 0;
        for (const auto& call : mac.calls())
            if (call["tool"] == tool) ++n;
        return n;
    }
};

}  // namespace ulvex::testing
