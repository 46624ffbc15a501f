#include "Invariants.h"

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "pf/StatePaths.h"

namespace ulvex::crash {
namespace {

namespace stdfs = std::filesystem;

const std::string engagedLine = "Hard Kill on: engaged — this Mac is cut off from every network\n";
const std::string liftedLine = "Hard Kill off: lifted — the blackout is gone, proven\n";
const std::string nothingLine = "Hard Kill off: nothing to lift — no blackout was standing\n";
const std::string isolationRule =
    "block drop quick on en0 inet from 192.168.1.0/24 to 192.168.1.0/24";

bool digitsOnly(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string yesNo(bool value) {
    return value ? "yes" : "no";
}

// Why a record's content is not one the helper writes whole, or absent.
std::optional<std::string> tornBecause(const std::string& name, const std::string& content) {
    if (name == "hardkill.pf-token") {
        if (content.empty() || content.back() != '\n') return "no final line feed";
        for (std::size_t at = 0; at < content.size();) {
            auto end = content.find('\n', at);
            if (!digitsOnly(std::string_view(content).substr(at, end - at)))
                return "a line that is not a token";
            at = end + 1;
        }
        return std::nullopt;
    }
    if (name == "hardkill.owner") {
        return digitsOnly(content) ? std::nullopt : std::optional<std::string>("not a user id");
    }
    if (name == "hardkill.main-ruleset" || name == "hardkill.main-ruleset-loading") {
        // The note of a load under way is the record without the listing; "{}" a settled one.
        auto json = nlohmann::json::parse(content, nullptr, false);
        if (json == nlohmann::json::object()) return std::nullopt;
        const bool listed = name == "hardkill.main-ruleset-loading" ||
                            (json.contains("dump") && json["dump"].is_string());
        const bool whole = json.is_object() && json.contains("shape") &&
                           json["shape"].is_string() && listed && json.contains("params") &&
                           json["params"].is_object();
        return whole ? std::nullopt : std::optional<std::string>("not the record's JSON");
    }
    if (name == "hardkill.lan-isolation-request") {
        auto json = nlohmann::json::parse(content, nullptr, false);
        const bool whole = json.is_object() && json.contains("request") &&
                           (json["request"] == "disengage" || json["request"] == "none" ||
                            (json["request"] == "engage" && json.contains("params") &&
                             json["params"].is_object()));
        return whole ? std::nullopt : std::optional<std::string>("not the request's JSON");
    }
    if (name == "hardkill.pf-enabling") {
        // The note of a pfctl -E under way: the references before it, or settled.
        if (content == "settled\n" || content.starts_with("references\n")) return std::nullopt;
        return "not the note of an enable";
    }
    if (name == "hardkill.engaged") return std::nullopt;  // presence is all it says
    return "not a record the helper writes (a temporary left behind?)";
}

}  // namespace

std::vector<std::string> tornRecords(const CrashMac& mac) {
    std::vector<std::string> torn;
    const std::vector<std::pair<std::string, std::string>> places{
        {pf::stateDirectory, ""},
        {"/var/run", std::string(UlvexHelperConstants::productIdentifier)},
    };
    for (const auto& [dir, prefix] : places) {
        std::error_code ec;
        for (const auto& entry : stdfs::directory_iterator(mac.mac().hostPath(dir), ec)) {
            std::string name = entry.path().filename().string();
            if (!prefix.empty()) {
                // The boot-scoped token file: "/var/run/" + productIdentifier + ".hardkill.…"
                if (!name.starts_with(prefix + ".hardkill.")) continue;
                name = name.substr(prefix.size() + 1);
            }
            if (!name.starts_with("hardkill.")) continue;
            if (auto why = tornBecause(name, e2e::readFile(entry.path().string())))
                torn.push_back(dir + "/" + entry.path().filename().string() + ": " + *why);
        }
    }
    return torn;
}

std::vector<std::string> violationsAfterRestart(CrashMac& mac, const Crash& crash) {
    const std::string& replied = crash.replied;
    std::vector<std::string> found;
    auto ping = mac.ctl({"ping"});
    if (ping.code != 0) {
        found.push_back("the helper does not answer after the restart: " + ping.err);
        return found;
    }

    for (const auto& torn : tornRecords(mac))
        found.push_back("torn record " + torn);
    const auto recorded = mac.recordedTokens();
    for (const auto& reference : mac.pfReferences()) {
        if (std::find(recorded.begin(), recorded.end(), reference) == recorded.end())
            found.push_back("pf holds reference " + reference +
                            ", neither recorded nor handed back");
    }

    const bool marker = mac.exists(pf::hardKillFlagFile);
    const bool loaded = mac.catchAllLoaded();
    const bool enabled = mac.pfEnabled();
    const bool online = mac.online();
    const bool cut = loaded && enabled && !online;
    const std::string standing = " (blackout loaded " + yesNo(loaded) + ", pf enabled " +
                                 yesNo(enabled) + ", online " + yesNo(online) + ")";
    if (marker && !cut)
        found.push_back("the reboot marker is on disk, yet no cut stands" + standing);
    // Loaded without the marker is a cut nobody asked to keep — or one the next pf enable
    // brings back.
    if (!marker && loaded)
        found.push_back("the blackout is loaded without the reboot marker" + standing);
    if (replied.find(engagedLine) != std::string::npos && !cut)
        found.push_back("the request was answered engaged, yet no cut stands" + standing);
    if ((replied.find(liftedLine) != std::string::npos ||
         replied.find(nothingLine) != std::string::npos) &&
        (marker || loaded))
        found.push_back("the request was answered lifted, yet the blackout remains" + standing);
    // Suspended only while a blackout stands; a reboot starts pf without it anyway.
    if (crash.operation.isolated && !crash.rebooted && !cut &&
        mac.mainRuleset().find(isolationRule) == std::string::npos)
        found.push_back("the LAN isolation suspended for the blackout is not in force again");
    if (crash.operation.isolationTurnedOff && !cut &&
        mac.mainRuleset().find(isolationRule) != std::string::npos)
        found.push_back("the LAN isolation switched off during the blackout is in force again");
    auto status = mac.ctl({"hardkill", "status"});
    if (status.out.starts_with("Hard Kill: STANDING") && !cut)
        found.push_back("hardkill status reports a standing blackout, yet no cut stands" +
                        standing);

    // The next requests after the crash.
    auto on = mac.ctl({"hardkill", "on"});
    // A blackout put back at the start is this account's own: said so, and standing as asked.
    if (on.out != engagedLine &&
        !on.out.starts_with("Hard Kill on: already standing — engaged by this account")) {
        found.push_back("Hard Kill cannot be engaged after the restart: " + on.out + on.err);
    } else if (!mac.catchAllLoaded() || !mac.pfEnabled() || mac.online() ||
               !mac.exists(pf::hardKillFlagFile)) {
        found.push_back("engaged was replied without a standing, proven cut and its marker");
    }
    auto off = mac.ctl({"hardkill", "off"});
    if (off.out != liftedLine) {
        found.push_back("a later lift did not end proven: " + off.out + off.err);
    } else {
        const std::vector<std::pair<bool, std::string>> afterLift{
            {mac.catchAllLoaded(), "the blackout is still loaded"},
            {mac.exists(pf::hardKillFlagFile), "the reboot marker is still on disk"},
            {!mac.recordedTokens().empty(), "a pf reference is still recorded"},
            {!mac.pfReferences().empty(), "pf still holds a reference"},
            {!mac.online(), "the Mac is still offline"},
        };
        for (const auto& [wrong, what] : afterLift)
            if (wrong) found.push_back("the lift was answered done, yet " + what);
    }
    auto lan = mac.ctl({"lan-isolation", "off"});
    // Done, whether or not an isolation was still on ("lifted" or "nothing to lift").
    const bool lanOff = lan.code == 0 && lan.out.starts_with("LAN isolation off: ") &&
                        !lan.out.starts_with("LAN isolation off: recorded");
    if (!lanOff) {
        found.push_back("LAN isolation off failed: " + lan.out + lan.err);
    } else if (auto listing = mac.mainRuleset(); listing != mac.bootRuleset()) {
        found.push_back("LAN isolation cannot be disengaged again — the main ruleset stays:\n" +
                        listing);
    }

    for (const auto& path : crash.filesBefore) {
        const auto& removes = crash.operation.removes;
        const bool named =
            std::any_of(removes.begin(), removes.end(), [&](const std::string& removed) {
                return path == removed || path.starts_with(removed + "/");
            });
        if (!named && !mac.exists(path)) found.push_back("removed " + path);
    }
    return found;
}

}  // namespace ulvex::crash
