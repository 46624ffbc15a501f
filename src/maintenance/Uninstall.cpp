// uninstallSelf(reply:) and selfTerminate(reply:): the helper removes itself only once no
// blackout stands, and ends itself shortly after its reply.
#include "maintenance/Uninstall.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "maintenance/InstalledFiles.h"
#include "netconfig/DHCPKick.h"
#include "pf/HardKill.h"
#include "pf/HardKillRecords.h"
#include "pf/PFLock.h"
#include "pf/RulesetAnalysis.h"
#include "pf/TokenStore.h"
#include "platform/dispatch.h"
#include "platform/ignore_failure.h"
#include "platform/process.h"
#include "platform/text.h"
#include "service/HelperService.h"
#include "service/ProcessRunner.h"
#include "service/ReplyOutcome.h"
#include "service/ServiceListener.h"
#include "service/StaticLog.h"
#include "service/UlvexHelperConstants.h"

namespace ulvex {

namespace C = UlvexHelperConstants;
namespace dispatch = platform::dispatch;
using namespace std::chrono_literals;

namespace maintenance {
namespace {

using service::LogLine;

std::mutex exitMutex;
testing::ProcessExit& processExit() {
    static testing::ProcessExit exit = [](int status) { std::_Exit(status); };
    return exit;
}

void endProcess(int status) {
    testing::ProcessExit exit;
    {
        std::lock_guard lock(exitMutex);
        exit = processExit();
    }
    exit(status);
}

// Set just before a completed uninstall replies: from then on its bootout ends the process, and
// no other exit may come first and leave the service loaded.
std::atomic<bool> uninstallEnding{false};

// The calls this process has already taken may run for the pf lock's budget and their tools';
// past this they are given up.
constexpr auto callsTakenBound = std::chrono::seconds(120);

// Ends the process `delay` from now, once the calls already taken have replied — unless a
// completed uninstall ends it itself. Callers have stopped taking calls first.
void endProcessAfter(std::chrono::steady_clock::duration delay) {
    dispatch::asyncAfter(delay, dispatch::Priority::Default, [] {
        if (!service::waitForCallsTaken(callsTakenBound)) {
            service::staticLog().error("Calls still running after %{public}ld s — exiting anyway",
                                       static_cast<long>(callsTakenBound.count()));
        }
        if (uninstallEnding.load()) return;
        endProcess(0);
    });
}

// A blackout counts as armed while the marker is on disk or the anchor is not shown empty (a pf
// that does not answer counts as armed).
bool blackoutArmed() {
    auto marker = pf::hardKillFlagExists();  // a marker that cannot be looked at counts as there
    return !marker || *marker || pf::blackoutRuleState() != pf::HardKillState::Rules::absent;
}

}  // namespace

// Runs body under the pf lock; a lock that stays taken is noted and gives no result.
template <typename Body>
auto underPFLock(pf::Notes& lines, Body&& body) -> std::optional<std::invoke_result_t<Body&>> {
    auto done = pf::withPFLock(body);
    if (!done) {
        lines.push_back(done.error().line());
        return std::nullopt;
    }
    return std::move(*done);
}

std::optional<bool> claimUninstall(pf::Notes& lines) {
    return underPFLock(lines, [] {
        if (pf::uninstallClaimed()) return false;
        pf::setUninstallClaimed(true);
        return true;
    });
}

pf::HardKillState::ClaimRelease abandonUninstall(pf::Notes& lines) {
    auto released = underPFLock(lines, [] {
        pf::setUninstallClaimed(false);
        return true;
    });
    return released ? pf::HardKillState::ClaimRelease::released
                    : pf::HardKillState::ClaimRelease::lockUnavailable;
}

bool returnPFReferenceBeforeUninstall(pf::Notes& lines) {
    // Tokens that cannot be read may be held: the release below says so.
    if (auto held = pf::allHeldTokens(); held && held->empty()) return false;
    auto released = underPFLock(lines, [] { return pf::releaseHeldTokens(std::nullopt); });
    if (!released) {
        lines.push_back(
            pf::noteError("uninstallSelf: the pf lock did not answer, so the pf reference could "
                          "not even be tried"));
        return true;
    }
    pf::append(lines, std::move(released->notes));
    switch (released->kind) {
        case pf::TokenRelease::Case::nothingHeld:
            return false;
        case pf::TokenRelease::Case::released:
            lines.push_back(pf::noteNotice(
                "uninstallSelf: pf reference handed back before removing the Helper"));
            return false;
        case pf::TokenRelease::Case::failed:
            break;
    }
    std::vector<std::string> tokens;
    if (auto held = pf::allHeldTokens())
        for (const auto& entry : *held)
            tokens.push_back(entry.token);
    lines.push_back(pf::noteError(
        "uninstallSelf: pf reference NOT handed back: %{public}s. STRANDED pf REFERENCE(S): "
        "%{public}s — as root: pfctl -X <number>, one call each",
        released->message, platform::text::joined(tokens, " ")));
    return true;
}

bool spawnDetached(const std::string& path, const std::vector<std::string>& arguments,
                   const platform::log::Logger& log) {
    if (auto spawned = platform::process::spawnDetached(path, arguments); !spawned) {
        log.error("spawnDetached failed for %s: %s", path, spawned.error().message);
        return false;
    }
    return true;
}

namespace {

// Where the rescue script is, for a refusal.
std::string rescueWhere() {
    return "it is installed beside the Helper at " + UlvexHelperConstants::rescueScriptPath + ".";
}

// Lifts a blackout that is armed (with no owner check: the uninstall must never leave one
// behind). Fails with the refusal while one still stands.
Expected<void> liftBlackoutFirst(pf::Notes& lines) {
    if (!blackoutArmed()) return {};
    lines.push_back(LogLine::notice(
        "uninstallSelf: Hard Kill is armed (or pf is unreadable, which counts the same) — "
        "lifting it first"));
    auto lifted = underPFLock(lines, [&] {
        if (auto done = pf::clearHardKillFlag(); !done)
            lines.push_back(pf::noteError("uninstallSelf: %{public}s", done.error().message));
        if (auto cleared = pf::clearHardKillOwner(); !cleared)
            lines.push_back(pf::ownerRecordLeftBehind(cleared.error().message));
        pf::setHardKillEngaged(false);
        return pf::liftViaAnchor(lines).has_value();
    });
    pf::append(lines, netconfig::kickDHCPRenewal());
    if (blackoutArmed() || lifted != true) {
        return fail(
            "Refusing to uninstall: Hard Kill is still enforcing (or pf is not answering, "
            "which counts the same) and removing the Helper would take away the only way to "
            "lift it. Turn Hard Kill off first, or run hardkill-deactivate.sh as root — " +
            rescueWhere());
    }
    lines.push_back(LogLine::notice("uninstallSelf: blackout lifted and verified"));
    return {};
}

// Hands the pf references back and proves, under the pf lock, that no blackout stands. Fails
// with the refusal unless the files may go.
Expected<void> proveClearBeforeRemoval(pf::Notes& lines) {
    const bool stranded = returnPFReferenceBeforeUninstall(lines);
    // Other requests may have run since the lift: the proof is repeated under the lock.
    auto standing = underPFLock(lines, [] { return blackoutArmed(); });
    if (standing != false) {
        return fail(
            "Refusing to uninstall: a blackout is standing again (or pf and the pf lock are "
            "not answering, which count the same) after it was lifted. Nothing was deleted. "
            "Turn Hard Kill off, or run hardkill-deactivate.sh as root — " +
            rescueWhere());
    }
    if (!stranded) {
        lines.push_back(LogLine::notice(
            "uninstallSelf: final clear proof holds — no blackout, no pf reference of ours — "
            "deleting on disk"));
    } else {
        lines.push_back(LogLine::error(
            "uninstallSelf: no blackout stands, but a pf reference of ours could NOT be handed "
            "back — pf stays switched on because of ULVEX, so any ruleset another product has "
            "loaded stays in force. Removing the Helper anyway: the reference blocks nothing and "
            "nothing left on this Mac will retry it. It goes away at the next restart; sooner "
            "with the numbers named in the line above."));
    }
    return {};
}

LogLine forgetPackageReceipt() {
    auto forgot = service::runProcess("/usr/sbin/pkgutil", {"--forget", C::machServiceName},
                                      std::nullopt, C::pfProcessBudget);
    if (forgot.code == 0) return LogLine::info("pkgutil --forget OK");
    return LogLine::info("pkgutil --forget non-zero exit %d (no receipt is fine): %{public}s",
                         forgot.code, service::failureWords(forgot));
}

// The files are gone while this process still runs from its bundle; launchd's bootout normally
// ends it before the fallback does.
void bootOutSoon(const platform::log::Logger& log) {
    dispatch::asyncAfter(150ms, dispatch::Priority::Default, [log] {
        log.notice("uninstallSelf: kicking launchctl bootout");
        platform::ignoreFailure(
            spawnDetached("/bin/launchctl", {"bootout", "system/" + C::machServiceName}, log),
            "spawnDetached logs its own failure, and the exit fallback below follows");
        dispatch::asyncAfter(500ms, dispatch::Priority::Default, [log] {
            log.notice("uninstallSelf: bootout didn't terminate us — exit(0) fallback");
            endProcess(0);
        });
    });
}

}  // namespace

namespace testing {

ProcessExit setProcessExit(ProcessExit exit) {
    std::lock_guard lock(exitMutex);
    uninstallEnding = false;  // each test's helper ends afresh
    return std::exchange(processExit(), std::move(exit));
}

}  // namespace testing
}  // namespace maintenance

namespace maintenance {
namespace {

// How an uninstall request ends: its reply, then what the process does next.
struct UninstallEnd {
    enum class After { nothing, exitClaimStuck, bootOut };
    service::BoolOutcome reply;
    After after = After::nothing;
};

UninstallEnd refused(pf::Notes lines, const std::string& message,
                     UninstallEnd::After after = UninstallEnd::After::nothing) {
    lines.push_back(LogLine::error("%{public}s", message));
    return {service::BoolOutcome(std::move(lines), false, message), after};
}

// Writes what the steps so far had to say. The uninstall ends the process and may take a while:
// each step's lines are logged as it ends, so a death part way still leaves its trail, and only
// the last lines wait for the reply.
void logSoFar(const platform::log::Logger& log, pf::Notes& lines) {
    for (const auto& line : lines)
        line.writeTo(log);
    lines.clear();
}

UninstallEnd uninstall(const platform::log::Logger& log) {
    pf::Notes lines{LogLine::notice("uninstallSelf requested — beginning on-disk cleanup")};
    logSoFar(log, lines);
    if (claimUninstall(lines) != true) {
        return refused(std::move(lines),
                       "An uninstall is already under way (or pf is busy). Nothing was changed; "
                       "try again in a moment.");
    }
    auto clear = liftBlackoutFirst(lines);
    logSoFar(log, lines);
    if (clear) clear = proveClearBeforeRemoval(lines);
    if (!clear) {
        const bool stuck =
            abandonUninstall(lines) == pf::HardKillState::ClaimRelease::lockUnavailable;
        return refused(std::move(lines), clear.error().message,
                       stuck ? UninstallEnd::After::exitClaimStuck : UninstallEnd::After::nothing);
    }
    logSoFar(log, lines);
    lines.push_back(forgetPackageReceipt());
    logSoFar(log, lines);
    auto removal = removeInstalledFiles();
    pf::append(lines, std::move(removal.lines));
    uninstallEnding = true;
    if (removal.errors.empty())
        return {service::outcome::succeeded(std::move(lines)), UninstallEnd::After::bootOut};
    return {
        service::BoolOutcome(std::move(lines), false, platform::text::joined(removal.errors, "; ")),
        UninstallEnd::After::bootOut};
}

}  // namespace
}  // namespace maintenance

void HelperService::uninstallSelf(BoolReply reply) {
    auto end = maintenance::uninstall(log);
    end.reply.report(log, reply);
    using After = maintenance::UninstallEnd::After;
    if (end.after == After::bootOut) maintenance::bootOutSoon(log);
    if (end.after == After::exitClaimStuck) {
        // A fresh process starts with the claim cleared; launchd starts it on the next request.
        log.error(
            "The uninstall claim could NOT be released — the pf lock did not answer twice in a "
            "row. Exiting so launchd hands the next caller a daemon that can engage again.");
        service::stopTakingCalls();
        maintenance::endProcessAfter(100ms);
    }
}

void HelperService::selfTerminate(SuccessReply reply) {
    log.notice("selfTerminate requested — exiting after reply");
    // Before the reply: the client's next request must reach a fresh process, never this one.
    service::stopTakingCalls();
    reply(true);
    maintenance::endProcessAfter(100ms);
}

}  // namespace ulvex
