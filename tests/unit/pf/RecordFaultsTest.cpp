// A failing disk under the Hard Kill and LAN isolation records: one file call failed through the
// file-system seam, and what the reply claims must be what a restart or a reboot finds.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "HardKillMac.h"
#include "pf/HardKillReapply.h"
#include "pf/MainRulesetRecord.h"
#include "platform/fs.h"
#include "platform/fs_faults.h"

namespace ulvex {
namespace {

namespace faults = platform::fs::faults;
using faults::Call;
using testing::HardKillFootprint;
using testing::Reply;

// The footprint with no Hard Kill in force, which a refused engage and a completed lift must both
// come back to.
const HardKillFootprint nothing{};

class RecordFaults : public testing::HardKillMac {
  protected:
    // Clears the fault before the base teardown, so that one still set, say because `what` threw,
    // cannot strike the cleanup or the next test.
    void TearDown() override {
        faults::testing::set(std::nullopt);
        testing::HardKillMac::TearDown();
    }
    // Runs `what` with the `occurrence`-th `call` on `path` failing with `number`.
    template <class Run>
    auto failing(Call call, const std::string& path, int number, Run what, int occurrence = 1) {
        // Armed just before `what` runs and cleared right after, so setup and later checks see a
        // working disk. With the default occurrence of 1 the first matching call fails.
        faults::testing::set(
            faults::Fault{call, path, occurrence, faults::Fault::Action::fail, number});
        auto result = what();
        // Without this check a test could pass although the code never made the call that was
        // meant to fail. It is an EXPECT because a fatal assertion cannot be used in a function
        // that returns a value.
        EXPECT_TRUE(faults::testing::met()) << faults::name(call) << " " << path;
        faults::testing::set(std::nullopt);
        return result;
    }
    // Builds the expected text with the file-system layer's own function, so the tests follow its
    // wording instead of repeating it.
    static std::string said(const std::string& path, const char* verb, int number) {
        return platform::fs::failureText(path, verb, number);
    }
    // A reply without a message mentions nothing, so a silent failure fails the test instead of
    // dereferencing an empty optional.
    static bool mentions(const Reply& reply, const std::string& text) {
        return reply.message && reply.message->find(text) != std::string::npos;
    }
    // Stands in for a new helper process. The in-memory state of both features is dropped first,
    // so the reapply has to work from what is left on disk and in pf.
    void restartHelper() {
        pf::resetHardKillProcessState();
        pf::resetLANIsolationProcessState();
        pf::reapplyHardKillAtBoot();
    }
};

TEST_F(RecordFaults, AnEngageWhoseRebootMarkerCannotBeWrittenIsTakenBack) {
    struct Case {
        Call call;
        int number;
    };
    // Fails the marker's write at its create, sync, rename and directory sync. The rounds share
    // one simulated Mac, so anything a failed engage leaves behind would also show up in the next
    // round.
    for (const auto& c :
         {Case{Call::create, ENOSPC}, Case{Call::create, EROFS}, Case{Call::sync, EIO},
          Case{Call::rename, EDQUOT}, Case{Call::syncDirectory, EIO}}) {
        SCOPED_TRACE(std::string(faults::name(c.call)) + " " + platform::fs::errorName(c.number));
        auto reply =
            failing(c.call, pf::hardKillFlagFile, c.number, [&] { return hardKill(true); });
        EXPECT_FALSE(reply.success);
        EXPECT_TRUE(mentions(reply, said(pf::hardKillFlagFile, "written", c.number)))
            << reply.message.value_or("");
        // The reply alone is not enough: traffic must still flow and no trace of the engage may
        // remain.
        EXPECT_TRUE(online());
        EXPECT_EQ(footprint(), nothing);
    }
}

TEST_F(RecordFaults, AReferenceTakenJustBeforeACrashIsHandedBackAtTheNextStart) {
    // Another program's reference, held before the enable: never ours to hand back.
    auto theirs = pf::pfctlEnableWithToken();
    ASSERT_TRUE(theirs);
    // The note has to be made after their enable and before ours, since the restart must tell the
    // two references apart.
    ASSERT_TRUE(pf::noteEnableUnderWay());
    auto ours = pf::pfctlEnableWithToken();
    ASSERT_TRUE(ours);
    // The helper ends here, before persistTokenImmediately.
    restartHelper();
    // Two references were held before the restart. Ours is released and theirs stays, so pf is not
    // switched off under the other program.
    EXPECT_EQ(pfReferences(), std::vector<std::string>{*theirs});
    EXPECT_TRUE(logged("Default HardKill: a pfctl -E was cut short before its token " + *ours +
                       " was recorded — the reference was handed back"));
    // The note goes once it has been acted on, so a later start finds no interrupted enable to
    // undo.
    EXPECT_FALSE(platform::fs::exists(pf::enableNoteFile));
}

TEST_F(RecordFaults, AnIsolationWhoseRecordCannotBeWrittenIsRefusedAndUndone) {
    // Taken before the request, so the check below compares the whole main ruleset text and not
    // just whether isolation is off.
    const std::string stock = mainRuleset();
    auto reply = failing(Call::rename, pf::mainRulesetRecordFile, ENOSPC,
                         [&] { return lanIsolation(true); });
    EXPECT_FALSE(reply.success);
    EXPECT_TRUE(mentions(reply, said(pf::mainRulesetRecordFile, "written", ENOSPC)))
        << reply.message.value_or("");
    EXPECT_EQ(mainRuleset(), stock);
    // Turning isolation off succeeds even though the refused request left none in force.
    EXPECT_TRUE(lanIsolation(false).success);
    ASSERT_TRUE(hardKill(true).success) << "an engage is not refused afterwards";
    EXPECT_TRUE(hardKill(false).success);
}

TEST_F(RecordFaults, ASuspensionThatCannotBeRecordedKeepsTheIsolationAndItsRecord) {
    ASSERT_TRUE(lanIsolation(true).success);
    const auto record = pf::readMainRulesetRecord().value();
    // Engaging while isolation is on rewrites the isolation's record to note the suspension. That
    // write is the one failed here, so the engage must stop without dropping the isolation.
    auto reply =
        failing(Call::sync, pf::mainRulesetRecordFile, EIO, [&] { return hardKill(true); });
    EXPECT_FALSE(reply.success);
    EXPECT_TRUE(mentions(reply, said(pf::mainRulesetRecordFile, "written", EIO)))
        << reply.message.value_or("");
    EXPECT_EQ(pf::readMainRulesetRecord().value(), record);
    EXPECT_TRUE(isolating());
    EXPECT_EQ(footprint(), nothing);
    // And the next engage suspends it and the lift puts it back.
    ASSERT_TRUE(hardKill(true).success);
    EXPECT_FALSE(isolating());
    ASSERT_TRUE(hardKill(false).success);
    EXPECT_TRUE(isolating());
}

TEST_F(RecordFaults, AnUnreadableRulesetRecordFailsTheDisengageAndChangesNothing) {
    ASSERT_TRUE(lanIsolation(true).success);
    // The record says what a disengage has to undo, so when it cannot be read the isolation stays
    // in force and the record stays on disk.
    auto reply =
        failing(Call::read, pf::mainRulesetRecordFile, EIO, [&] { return lanIsolation(false); });
    EXPECT_FALSE(reply.success);
    EXPECT_TRUE(mentions(reply, said(pf::mainRulesetRecordFile, "read", EIO)))
        << reply.message.value_or("");
    EXPECT_TRUE(isolating());
    EXPECT_TRUE(pf::readMainRulesetRecord().value().has_value());
    // An engage cannot tell whether the isolation's passes would stand beside it: refused.
    reply = failing(Call::open, pf::mainRulesetRecordFile, EACCES, [&] { return hardKill(true); });
    EXPECT_FALSE(reply.success);
    // The failed call is an open, yet the reply uses the same "read" wording as a failed read.
    EXPECT_TRUE(mentions(reply, said(pf::mainRulesetRecordFile, "read", EACCES)));
    EXPECT_EQ(footprint(), nothing);
    // With the fault gone the same request works, so the earlier refusals did no damage to the
    // record.
    EXPECT_TRUE(lanIsolation(false).success);
    EXPECT_FALSE(isolating());
}

TEST_F(RecordFaults, AHeldBackRequestThatCannotBeWrittenIsRefusedAndNeverApplied) {
    engaged();
    // During a blackout an isolation request is stored for the lift instead of being applied, so a
    // failed write here means that the request itself is lost and must be refused.
    auto reply = failing(Call::create, pf::lanIsolationRequestFile, ENOSPC,
                         [&] { return lanIsolation(true); });
    EXPECT_FALSE(reply.success);
    EXPECT_TRUE(mentions(reply, said(pf::lanIsolationRequestFile, "written", ENOSPC)))
        << reply.message.value_or("");
    EXPECT_EQ(pf::pendingLANIsolationRequest().kind, pf::PendingLANIsolationRequest::Case::none);
    ASSERT_TRUE(hardKill(false).success);
    EXPECT_FALSE(isolating()) << "a refused request is not carried out by the lift";

    // A held-back disengage the same way: the isolation held back before it stays the wish.
    ASSERT_TRUE(lanIsolation(true).success);
    // Isolation is on when this blackout starts, so the lift is due to restore it. The refused
    // disengage must not change that.
    engaged();
    reply = failing(Call::rename, pf::lanIsolationRequestFile, EROFS,
                    [&] { return lanIsolation(false); });
    EXPECT_FALSE(reply.success);
    EXPECT_TRUE(mentions(reply, said(pf::lanIsolationRequestFile, "written", EROFS)));
    ASSERT_TRUE(hardKill(false).success);
    EXPECT_TRUE(isolating());
}

// An engage whose load fails puts back the request it superseded; one that cannot be written
// again is lost, and the reply says so beside the failure.
TEST_F(RecordFaults, AHeldBackRequestThatCannotBePutBackIsSaidInTheReply) {
    pf::setPendingLANIsolationRequest({pf::PendingLANIsolationRequest::Case::disengage, {}});
    // Fails one ruleset load only, so later loads work again. The exit code 1 and the error text
    // "no" reappear in the expected reply as "pfctl -f failed (1): no".
    fault({"/sbin/pfctl", "-f", "-", "--exit", "1", "--stderr", "no\n", "--times", "1"});
    // The earlier request was stored before this fault was armed, so the create that fails is the
    // attempt to put it back.
    auto reply = failing(Call::create, pf::lanIsolationRequestFile, ENOSPC,
                         [&] { return lanIsolation(true); });
    EXPECT_FALSE(reply.success);
    EXPECT_TRUE(mentions(reply,
                         "pfctl -f failed (1): no — rollback incomplete: the request held "
                         "back earlier is lost: " +
                             said(pf::lanIsolationRequestFile, "written", ENOSPC)))
        << reply.message.value_or("");
    EXPECT_EQ(pf::pendingLANIsolationRequest().kind, pf::PendingLANIsolationRequest::Case::none);
}

TEST_F(RecordFaults, AnUnreadableOwnerRecordRefusesTheLift) {
    engaged(501);
    const auto standing = footprint();
    // Both errors must be refused: not knowing the owner is different from having none, and
    // account 502 is not the 501 that engaged.
    for (int number : {EIO, EACCES}) {
        auto reply = failing(Call::open, pf::hardKillOwnerFile, number,
                             [&] { return hardKill(false, 502); });
        EXPECT_FALSE(reply.success);
        EXPECT_TRUE(mentions(reply, said(pf::hardKillOwnerFile, "read", number)))
            << reply.message.value_or("");
        // The blackout must stand exactly as before, not partly lifted.
        EXPECT_EQ(footprint(), standing);
    }
    // One that reads but does not parse still lets anyone lift (older versions wrote it).
    std::ofstream(mac.hostPath(pf::hardKillOwnerFile)) << "not a uid";
    EXPECT_TRUE(hardKill(false, 502).success);
    EXPECT_EQ(footprint(), nothing);
}

TEST_F(RecordFaults, ALoadNoteThatCannotBeRemovedDoesNotBringTheIsolationBack) {
    // Only the removal of the loading note fails. The isolation is in force by then, so the
    // request still succeeds.
    auto reply = failing(Call::unlink, pf::mainRulesetLoadingFile, EROFS,
                         [&] { return lanIsolation(true); });
    ASSERT_TRUE(reply.success) << reply.message.value_or("");
    ASSERT_TRUE(lanIsolation(false).success);
    // A note left over from the finished load must not make the restart load the isolation again
    // after it was turned off.
    restartHelper();
    EXPECT_FALSE(isolating());
    EXPECT_FALSE(platform::fs::exists(pf::mainRulesetLoadingFile));
}

TEST_F(RecordFaults, AnOwnerLeftBehindNeverOwnsAnotherAccountsBlackout) {
    engaged(501);
    // The lift succeeds although the owner file stays behind, because restoring traffic matters
    // more than the leftover record, which is logged as an error.
    auto lift =
        failing(Call::unlink, pf::hardKillOwnerFile, EIO, [&] { return hardKill(false, 501); });
    ASSERT_TRUE(lift.success) << lift.message.value_or("");
    EXPECT_TRUE(logged("Error HardKill: Hard Kill: could not clear the owner record: " +
                       said(pf::hardKillOwnerFile, "removed", EIO)));
    // 502's engage cannot record its owner: refused, nothing changed, 501's record as it was.
    auto engage =
        failing(Call::rename, pf::hardKillOwnerFile, ENOSPC, [&] { return hardKill(true, 502); });
    EXPECT_FALSE(engage.success);
    EXPECT_TRUE(mentions(engage, said(pf::hardKillOwnerFile, "written", ENOSPC)));
    // Only the anchor and the traffic are checked here, as 501's owner record is still on disk
    // after the failed removal and the failed rename.
    EXPECT_EQ(footprint().anchorLoaded, false);
    EXPECT_TRUE(online());
    // Written at last, the blackout is 502's own to lift.
    ASSERT_TRUE(hardKill(true, 502).success);
    EXPECT_TRUE(hardKill(false, 502).success);
    EXPECT_EQ(footprint(), nothing);
}

}  // namespace
}  // namespace ulvex
