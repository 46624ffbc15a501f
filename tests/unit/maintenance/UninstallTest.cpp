// The uninstall's paths that need a seam: a reference that cannot be handed back, and a claim
// that cannot be given up because the pf lock does not answer.
#include "maintenance/Uninstall.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "pf/TokenStore.h"
#include "service/HelperService.h"
#include "support/LoggedNotes.h"
#include "unit/pf/HardKillMac.h"
#include "unit/pf/PFLockHolder.h"

namespace ulvex {
namespace {

using namespace std::chrono_literals;

class UninstallSeams : public testing::HardKillMac {
  protected:
    void SetUp() override {
        HardKillMac::SetUp();
        processExit.emplace(maintenance::testing::scopedProcessExit(
            [this](int status) { exited.set_value(status); }));
    }
    testing::Reply uninstall() {
        testing::Reply reply;
        HelperService(0).uninstallSelf([&](bool success, std::optional<std::string> message) {
            ++reply.count;
            reply.success = success;
            reply.message = std::move(message);
        });
        return reply;
    }
    // The status the process ended with, once it did.
    std::optional<int> exitStatus(std::chrono::milliseconds timeout) {
        auto future = exited.get_future();
        if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
        return future.get();
    }

    std::promise<int> exited;
    std::optional<platform::ScopedOverride<maintenance::testing::ProcessExit>> processExit;
};

TEST_F(UninstallSeams, AStrandedReferenceIsLoggedAndTheUninstallGoesOn) {
    // A reference pf holds and will not hand back.
    auto taken = pf::pfctlEnableWithToken();
    ASSERT_TRUE(taken.has_value()) << (taken ? "" : taken.error().message);
    const std::string token = *taken;
    ASSERT_TRUE(pf::persistTokenImmediately(token, testing::LoggedNotes{}));
    fault({"/sbin/pfctl", "-X", token, "--exit", "1", "--stderr", "pfctl: busy\n"});
    auto reply = uninstall();
    EXPECT_EQ(reply.count, 1);
    EXPECT_TRUE(reply.success) << reply.message.value_or("");
    EXPECT_TRUE(logged(
        "Error HardKill: uninstallSelf: pf reference NOT handed back: pfctl -X did not accept 1 "
        "stored token(s) written since the last boot — ULVEX may still be holding pf enabled. "
        "They are kept so the next lift can try again.. STRANDED pf REFERENCE(S): " +
        token + " — as root: pfctl -X <number>, one call each"));
    EXPECT_TRUE(logged(
        "Error Service: uninstallSelf: no blackout stands, but a pf reference of ours could NOT "
        "be handed back — pf stays switched on because of ULVEX, so any ruleset another product "
        "has loaded stays in force. Removing the Helper anyway: the reference blocks nothing and "
        "nothing left on this Mac will retry it. It goes away at the next restart; sooner with "
        "the numbers named in the line above."));
    EXPECT_FALSE(mac.run("/usr/sbin/pkgutil", {"--pkgs"}).out.find("helper") != std::string::npos);
    // No launchd holds this Mac's service: the bootout fails and the fallback ends the process.
    EXPECT_EQ(exitStatus(3s), 0);
    EXPECT_TRUE(
        logged("Default Service: uninstallSelf: bootout didn't terminate us — exit(0) "
               "fallback"));
    EXPECT_TRUE(pf::uninstallClaimed()) << "a completed uninstall keeps its claim";
}

// The refusal cannot give the claim up: the process ends, so that the next one can engage.
TEST_F(UninstallSeams, AClaimThatCannotBeReleasedEndsTheProcess) {
    auto budget = pf::testing::scopedPFLockBudget(0.2);
    fault({"/sbin/pfctl", "-a", pf::blackoutAnchor, "-sr", "--exit", "1"});  // armed, always
    fault({"/usr/sbin/ipconfig", "getiflist", "--delay-ms", "800"});
    auto running = std::async(std::launch::async, [this] { return uninstall(); });
    // Once the lift has run, another pf operation takes the lock and keeps it.
    ASSERT_TRUE([&] {
        for (auto until = std::chrono::steady_clock::now() + 5s;
             std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
            for (const auto& call : pfctlCalls())
                if (call == std::vector<std::string>{"-a", pf::blackoutAnchor, "-F", "rules"})
                    return true;
        }
        return false;
    }());
    std::this_thread::sleep_for(50ms);
    testing::PFLockHolder wedged;
    auto reply = running.get();
    EXPECT_FALSE(reply.success);
    ASSERT_TRUE(reply.message);
    EXPECT_TRUE(reply.message->starts_with("Refusing to uninstall: Hard Kill is still enforcing"));
    EXPECT_TRUE(logged(
        "Error Service: The uninstall claim could NOT be released — the pf lock did not answer "
        "twice in a row. Exiting so launchd hands the next caller a daemon that can engage "
        "again."));
    EXPECT_EQ(exitStatus(2s), 0);
    EXPECT_TRUE(pf::uninstallClaimed());
}

}  // namespace
}  // namespace ulvex
