#include "pf/LANIsolation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "PFLockHolder.h"
#include "PFSimulatedMac.h"
#include "pf/HardKillRecords.h"
#include "pf/MainRulesetRecord.h"
#include "pf/PFCommands.h"
#include "pf/PFLock.h"
#include "pf/PFRuleBuilder.h"
#include "pf/StatePaths.h"
#include "pf/TokenStore.h"
#include "platform/fs.h"
#include "service/HelperService.h"
#include "support/LoggedNotes.h"

// setLANIsolation on a simulated Mac, called as the protocol adapter calls it.
namespace ulvex {
namespace {

using Calls = std::vector<std::vector<std::string>>;
using Pending = pf::PendingLANIsolationRequest;

// The worked example of the rule builder.
const pf::LANIsolationParams example{
    "en0",         "192.168.1.1",          "192.168.1.77/24",   {"192.168.1.2"},
    "fe80::1%en0", {"2001:db8:0:1::5/64"}, {"2001:db8:0:1::53"}};
const pf::LANIsolationParams other{"en1", "10.0.0.1", "10.0.0.0/8", {}, {}, {}, {}};

struct Reply {
    int count = 0;
    bool success = false;
    std::optional<std::string> message;
};

class LANIsolation : public testing::PFSimulatedMac {
  protected:
    void SetUp() override {
        PFSimulatedMac::SetUp();
        pf::resetLANIsolationProcessState();
    }

    Reply call(bool enabled, const pf::LANIsolationParams& p, std::string gatewayV6) {
        Reply reply;
        service.setLANIsolation(enabled, p.interface, p.gatewayV4, p.subnetV4, p.dnsV4,
                                std::move(gatewayV6), p.subnetsV6, p.dnsV6,
                                [&](bool success, std::optional<std::string> message) {
                                    ++reply.count;
                                    reply.success = success;
                                    reply.message = std::move(message);
                                });
        return reply;
    }
    Reply engage(const pf::LANIsolationParams& p) {
        return call(true, p, p.gatewayV6.value_or(""));
    }
    Reply disengage() { return call(false, {}, ""); }

    std::string live() const { return mac.pfctl({"-sr"}).out; }
    bool isolating() const { return live().find("pass quick on en0") != std::string::npos; }
    // Engaged and then a clean slate for what the test looks at.
    void engaged(const pf::LANIsolationParams& p = example) {
        auto reply = engage(p);
        ASSERT_TRUE(reply.success) << reply.message.value_or("");
        capture->clear();
        ASSERT_EQ(mac.sim("fault", {"--clear"}).code, 0);
    }
    std::size_t callCount() const { return pfctlCalls().size(); }

    HelperService service{501};
};

TEST_F(LANIsolation, TheWorkedExampleIsEngagedAndItsLiveListingRecorded) {
    auto reply = engage(example);
    EXPECT_EQ(reply.count, 1);
    EXPECT_TRUE(reply.success);
    EXPECT_EQ(reply.message, std::nullopt);

    const auto calls = mac.calls();
    // No blackout may stand below the isolation's pass rules, then the load.
    EXPECT_EQ(
        pfctlCalls(),
        (Calls{{"-a", pf::blackoutAnchor, "-sr"}, {"-f", "-"}, {"-sr"}, {"-e"}, {"-F", "states"}}));
    EXPECT_EQ(calls[1]["stdin"], pf::PFRuleBuilder::renderFullRuleset(example));
    EXPECT_EQ(pf::readMainRulesetRecord().value(),
              (pf::MainRulesetRecord{"isolation", live(), example}));
    EXPECT_TRUE(pfEnabled());
    EXPECT_EQ(pf::pendingLANIsolationRequest(), Pending{}) << "carried out, nothing held back";
    EXPECT_EQ(lines(), std::vector<std::string>{
                           "Default Service: LAN isolation ENGAGED on en0 — v4 subnet "
                           "192.168.1.77/24 blocked (gateway 192.168.1.1 ok), v6 prefixes=1 "
                           "dnsPasses v4=1 v6=1"});

    // pf now does what the isolation says: the LAN is cut off, the gateway and resolver are not.
    auto out = [&](std::vector<std::string> args) { return mac.sim("traffic", args).code == 0; };
    EXPECT_FALSE(out({"--to", "192.168.1.50"}));
    EXPECT_TRUE(out({"--to", "192.168.1.1"}));
    EXPECT_TRUE(out({"--to", "192.168.1.2", "--proto", "udp", "--port", "53"}));
    EXPECT_TRUE(out({"--to", "1.1.1.1"}));

    // An engage over a standing isolation loads the new one and replaces the record.
    capture->clear();
    EXPECT_TRUE(engage(other).success);
    EXPECT_EQ(pf::readMainRulesetRecord().value(),
              (pf::MainRulesetRecord{"isolation", live(), other}));
}

TEST_F(LANIsolation, GatewayV6OfBlanksOnlyIsNone) {
    auto p = other;
    EXPECT_TRUE(call(true, p, " \t ").success);
    EXPECT_EQ(pf::readMainRulesetRecord().value()->params.gatewayV6, std::nullopt);
    EXPECT_TRUE(call(true, p, "\tfe80::1 ").success);
    EXPECT_EQ(pf::readMainRulesetRecord().value()->params.gatewayV6, "fe80::1");
}

TEST_F(LANIsolation, InvalidParametersAreRefusedAndPfIsUntouched) {
    auto with = [](auto change) {
        auto p = example;
        change(p);
        return p;
    };
    const std::vector<std::pair<pf::LANIsolationParams, std::string>> cases{
        {with([](auto& p) {
             p.gatewayV4 = "10.0.0.1";
             p.interface = "en 0";
         }),
         "Invalid interface name: 'en 0'"},
        {with([](auto& p) { p.gatewayV4 = "10.0.0.1"; }),
         "Gateway '10.0.0.1' is not inside subnet '192.168.1.77/24'"},
        {with([](auto& p) { p.subnetV4 = "192.168.1.0/33"; }),
         "Invalid IPv4 subnet (expected A.B.C.D/N): '192.168.1.0/33'"},
        {with([](auto& p) {
             p.dnsV4 = {"192.168.1.2", "1.1.1"};
         }),
         "Invalid IPv4 DNS server: '1.1.1'"},
        {with([](auto& p) { p.gatewayV6 = "fe80::zz"; }), "Invalid IPv6 gateway: 'fe80::zz'"},
        {with([](auto& p) { p.subnetsV6 = {"2001:db8::1/129"}; }),
         "Invalid IPv6 prefix (expected addr/N, N 0…128): '2001:db8::1/129'"},
    };
    for (const auto& [params, description] : cases) {
        SCOPED_TRACE(description);
        capture->clear();
        auto reply = engage(params);
        const std::string message = "LAN isolation: invalid params — " + description;
        EXPECT_EQ(reply.count, 1);
        EXPECT_FALSE(reply.success);
        EXPECT_EQ(reply.message, message);
        EXPECT_EQ(lines(), std::vector<std::string>{"Error Service: " + message});
    }
    EXPECT_EQ(callCount(), 0u);
    EXPECT_FALSE(platform::fs::exists(pf::mainRulesetRecordFile));
    EXPECT_EQ(pf::pendingLANIsolationRequest(), Pending{}) << "only valid requests are kept";
}

TEST_F(LANIsolation, EngageWhileHardKillIsEngagedIsOnlyRecorded) {
    pf::setHardKillEngaged(true);
    auto reply = engage(example);
    EXPECT_TRUE(reply.success);
    EXPECT_EQ(reply.message, std::nullopt);
    EXPECT_EQ(lines(), std::vector<std::string>{
                           "Default Service: LAN isolation request recorded for en0 — Hard Kill "
                           "owns pf; it will apply when Hard Kill lifts"});
    EXPECT_EQ(callCount(), 0u);
    EXPECT_FALSE(platform::fs::exists(pf::mainRulesetRecordFile));
    EXPECT_EQ(pf::pendingLANIsolationRequest(), (Pending{Pending::Case::engage, example}));
}

TEST_F(LANIsolation, EngageFailures) {
    fault({"/sbin/pfctl", "-f", "-", "--exit", "1", "--stderr", "syntax error\n", "--times", "1"});
    auto reply = engage(example);
    EXPECT_FALSE(reply.success);
    EXPECT_EQ(reply.message, "pfctl -f failed (1): syntax error");
    EXPECT_EQ(lines(), std::vector<std::string>{"Error Service: LAN isolation engage failed: "
                                                "pfctl -f failed (1): syntax error"});
    EXPECT_FALSE(pf::readMainRulesetRecord().value().has_value());

    // Loaded but not enabled: the failure, with the isolation loaded and recorded.
    fault({"/sbin/pfctl", "-e", "--exit", "1", "--stderr", "denied\n", "--times", "1"});
    reply = engage(example);
    EXPECT_EQ(reply.message, "pfctl -e failed (1): denied");
    EXPECT_TRUE(isolating());
    EXPECT_EQ(pf::readMainRulesetRecord().value()->dump, live());
}

TEST_F(LANIsolation, DisengageRestoresTheStockRuleset) {
    engaged();
    auto reply = disengage();
    EXPECT_EQ(reply.count, 1);
    EXPECT_TRUE(reply.success);
    EXPECT_EQ(reply.message, std::nullopt);
    auto calls = pfctlCalls();
    EXPECT_EQ(Calls(calls.end() - 3, calls.end()),
              (Calls{{"-a", pf::blackoutAnchor, "-sr"}, {"-sr"}, {"-f", "/etc/pf.conf"}}));
    EXPECT_EQ(live(),
              "scrub-anchor \"com.apple/*\" all fragment reassemble\n"
              "anchor \"com.apple/*\" all\n");
    EXPECT_FALSE(platform::fs::exists(pf::mainRulesetRecordFile));
    EXPECT_TRUE(pfEnabled()) << "pf stays enabled";
    EXPECT_EQ(lines(), std::vector<std::string>{
                           "Default Service: LAN isolation DISENGAGED — stock main ruleset "
                           "restored"});
    EXPECT_EQ(pf::pendingLANIsolationRequest(), Pending{}) << "carried out, nothing held back";
}

// Each refusal replies success without a message; the log says why pf was left alone.
TEST_F(LANIsolation, DisengageRefusals) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string line;
        bool recordStays;
    };
    const std::string residue =
        "Default Service: LAN isolation disengage recorded — a Hard Kill residue is still "
        "present, nothing restored yet";
    const std::string notOurs =
        "Error Service: LAN isolation disengage: the loaded pf ruleset could not be shown to be "
        "ULVEX's (pfctl -sr answered 1) — pf left untouched";
    const std::vector<Case> cases{
        {"reboot marker", [] { ASSERT_TRUE(pf::writeHardKillFlag()); }, residue, true},
        {"catch-all in the anchor",
         [] { ASSERT_TRUE(pf::pfctlLoadAnchor(pf::PFRuleBuilder::hardKillAnchorRuleset())); },
         residue, true},
        {"blackout state unknown",
         [this] {
             fault({"/sbin/pfctl", "-a", pf::blackoutAnchor, "-sr", "--exit", "1"});
         },
         residue, true},
        {"a recorded pf reference",
         [] { ASSERT_TRUE(pf::writeTokens({"123"}, pf::TokenStore::primary)); }, residue, true},
        {"no record", [] { pf::writeNotes(pf::clearMainRulesetRecord()); },
         "Default Service: LAN isolation disengage: no ULVEX ruleset is loaded — pf left "
         "untouched",
         false},
        {"-sr fails",
         [this] {
             fault({"/sbin/pfctl", "-sr", "--exit", "1"});
         },
         notOurs, true},
        {"a record of an unknown shape",
         [] {
             auto record = *pf::readMainRulesetRecord().value();
             nlohmann::json json{{"shape", "other"},
                                 {"dump", record.dump},
                                 {"params", pf::encodedJSON(record.params)}};
             ASSERT_TRUE(platform::fs::writeAtomic(pf::mainRulesetRecordFile, json.dump(), 0600));
         },
         "Error Service: LAN isolation disengage: the loaded pf ruleset could not be shown to be "
         "ULVEX's (pfctl -sr answered 0) — pf left untouched",
         true},
        {"another product's ruleset loaded meanwhile",
         [this] {
             ASSERT_EQ(mac.pfctl({"-f", "-"}, "pass quick all\nanchor \"com.apple/*\"\n").code, 0);
         },
         "Default Service: LAN isolation disengage: something else has replaced ULVEX's isolation "
         "ruleset since it was loaded — pf left untouched, record dropped",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        engaged();
        c.arrange();
        const auto record = pf::readMainRulesetRecord().value();
        const auto pfBefore = mac.state("pf");
        const auto callsBefore = callCount();
        capture->clear();

        auto reply = disengage();
        EXPECT_EQ(reply.count, 1);
        EXPECT_TRUE(reply.success);
        EXPECT_EQ(reply.message, std::nullopt);
        auto logged = lines();
        ASSERT_FALSE(logged.empty());
        EXPECT_EQ(logged.back(), c.line);
        EXPECT_EQ(pf::readMainRulesetRecord().value(), c.recordStays ? record : std::nullopt);
        EXPECT_EQ(mac.state("pf")["main"], pfBefore["main"]) << "pf untouched";
        const auto calls = pfctlCalls();
        for (auto call = calls.begin() + static_cast<std::ptrdiff_t>(callsBefore);
             call != calls.end(); ++call)
            EXPECT_NE(call->front(), "-f") << "nothing loaded";

        // clean up for the next case
        ASSERT_EQ(mac.sim("fault", {"--clear"}).code, 0);
        ASSERT_TRUE(pf::clearHardKillFlag());
        ASSERT_TRUE(pf::pfctlFlushAnchor());
        ASSERT_TRUE(pf::writeTokens({}, pf::TokenStore::primary));
    }
}

TEST_F(LANIsolation, DisengageWhoseStockReloadFailsKeepsTheRecord) {
    engaged();
    const auto record = pf::readMainRulesetRecord().value();
    fault({"/sbin/pfctl", "-f", "/etc/pf.conf", "--exit", "1", "--stderr", "no file\n"});
    auto reply = disengage();
    EXPECT_FALSE(reply.success);
    EXPECT_EQ(reply.message, "pfctl -f failed (1): no file");
    EXPECT_EQ(lines(), std::vector<std::string>{"Error Service: LAN isolation disengage failed: "
                                                "pfctl -f failed (1): no file"});
    EXPECT_EQ(pf::readMainRulesetRecord().value(), record);
    EXPECT_TRUE(isolating());
}

// The real budget: the pf lock held elsewhere for longer than 20 s.
TEST_F(LANIsolation, BusyPfLock) {
    Reply reply;
    {
        testing::PFLockHolder holder;
        reply = engage(example);
    }
    EXPECT_EQ(reply.count, 1);
    EXPECT_FALSE(reply.success);
    EXPECT_EQ(reply.message, "pf is busy — another operation has not finished");
    // The lock's own line, once, in its category, with the reply.
    EXPECT_EQ(lines(), std::vector<std::string>{"Error HardKill: pf lock unavailable after "
                                                "20.000000s — another pf operation is wedged"});
    EXPECT_EQ(callCount(), 0u);
    EXPECT_EQ(pf::pendingLANIsolationRequest(), Pending{}) << "nothing else happens";
}

// What the lift of a Hard Kill puts back, by the last request and the record.
TEST_F(LANIsolation, IsolationToPutBackAfterLift) {
    const std::string suspended = pf::PFRuleBuilder::renderIsolationSuspendedRuleset();
    auto suspend = [&](const pf::LANIsolationParams& p) {
        ASSERT_TRUE(pf::loadOwnMainRuleset(suspended,
                                           pf::HardKillProof::OwnRulesetShape::isolationSuspended,
                                           p, testing::LoggedNotes{}));
    };
    // (not by the stock file: its listing is the isolation-suspended ruleset's own)
    auto replaceMainRuleset = [&] {
        ASSERT_EQ(mac.pfctl({"-f", "-"}, "pass quick all\nanchor \"com.apple/*\"\n").code, 0);
    };

    // No request in this process: the record alone decides.
    EXPECT_EQ(pf::isolationToPutBackAfterLift().value(), std::nullopt);
    suspend(example);
    EXPECT_EQ(pf::isolationToPutBackAfterLift().value(), example);

    // Isolation engaged, then suspended by a Hard Kill: put back.
    engaged(example);
    suspend(example);
    EXPECT_EQ(pf::isolationToPutBackAfterLift().value(), example);
    // ... but not when something else has replaced the suspended ruleset since.
    replaceMainRuleset();
    EXPECT_EQ(pf::isolationToPutBackAfterLift().value(), std::nullopt);

    // A new request while Hard Kill owned pf wins over the suspended record ...
    suspend(example);
    pf::setHardKillEngaged(true);
    ASSERT_TRUE(engage(other).success);
    EXPECT_EQ(pf::isolationToPutBackAfterLift().value(), other);
    // ... and is applied even when the main ruleset is no longer ours: it was never loaded.
    replaceMainRuleset();
    EXPECT_EQ(pf::isolationToPutBackAfterLift().value(), other);
    pf::writeNotes(pf::clearMainRulesetRecord());
    EXPECT_EQ(pf::isolationToPutBackAfterLift().value(), other);

    // Turned off while the blackout stood: nothing comes back, and the record stays for a
    // later disengage.
    suspend(example);
    pf::setHardKillEngaged(false);
    ASSERT_TRUE(pf::writeHardKillFlag());
    ASSERT_TRUE(disengage().success);
    EXPECT_TRUE(pf::readMainRulesetRecord().value().has_value());
    EXPECT_EQ(pf::isolationToPutBackAfterLift().value(), std::nullopt);
}

}  // namespace
}  // namespace ulvex
