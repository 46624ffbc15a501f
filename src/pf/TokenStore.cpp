#include "pf/TokenStore.h"

#include <algorithm>

#include "pf/HardKillState.h"
#include "pf/ListingText.h"
#include "pf/PFCommands.h"
#include "pf/RecordFiles.h"
#include "pf/StatePaths.h"
#include "platform/fs.h"
#include "platform/kernel.h"
#include "platform/unicode.h"
#include "service/BoundedProcess.h"

namespace ulvex::pf {
namespace {

const char* storeDescription(TokenStore store) {
    return store == TokenStore::primary ? "the state directory" : "the boot-scoped emergency file";
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The references pf holds, as words of `pfctl -s References`; absent when pf did not answer.
std::optional<std::vector<std::string>> listedReferences() {
    auto result = runPfctl({"-s", "References"});
    if (result.code != 0) return std::nullopt;
    std::vector<std::string> listed;
    for (auto line : listingLines(result.out))
        for (auto word : words(line))
            listed.emplace_back(word);
    return listed;
}

// The tokens pf lists: under the header "PID  Process Name  TOKEN  TIMESTAMP", each row's first
// number that starts in the TOKEN column or after it (a process name longer than its column
// pushes the token right). Absent when pf did not answer.
std::optional<std::vector<std::string>> listedTokens() {
    auto result = runPfctl({"-s", "References"});
    if (result.code != 0) return std::nullopt;
    std::vector<std::string> tokens;
    std::optional<std::size_t> column;
    for (auto line : listingLines(result.out)) {
        if (!column) {
            if (line.starts_with("PID") && line.find(" TOKEN ") != std::string_view::npos)
                column = line.find(" TOKEN ") + 1;
            continue;
        }
        for (auto word : words(line)) {
            const auto start = static_cast<std::size_t>(word.data() - line.data());
            const bool number =
                !word.empty() && word.find_first_not_of("0123456789") == std::string_view::npos;
            if (start >= *column && number) {
                tokens.emplace_back(word);
                break;
            }
        }
    }
    return tokens;
}

}  // namespace

const std::string& tokenStorePath(TokenStore store) {
    return store == TokenStore::primary ? primaryTokenFile : emergencyTokenFile;
}

Expected<std::vector<std::string>> readTokens(TokenStore in) {
    auto contents = platform::fs::readFile(tokenStorePath(in));
    if (!contents) {
        if (contents.error().missing()) return std::vector<std::string>{};
        return fail(contents.error().message);
    }
    if (!platform::unicode::isWellFormed(*contents)) return std::vector<std::string>{};
    std::vector<std::string> tokens;
    for (auto line : listingLines(*contents))
        tokens.emplace_back(line);
    return tokens;
}

Expected<void> writeTokens(const std::vector<std::string>& tokens, TokenStore store) {
    const std::string& path = tokenStorePath(store);
    if (tokens.empty()) {
        // A file that cannot be emptied keeps tokens pf no longer holds for us.
        if (auto removed = platform::fs::remove(path); !removed)
            return fail("could not write " + std::string(storeDescription(store)) + ": " +
                        removed.error().message);
        return {};
    }
    Expected<void> written;
    if (store == TokenStore::primary)
        written = platform::fs::createDirectories(stateDirectory, 0755);
    if (written) {
        std::string text;
        for (const auto& token : tokens)
            text += token + "\n";
        written = platform::fs::writeAtomic(path, text, 0644);
    }
    if (written) return {};
    return fail("could not write " + std::string(storeDescription(store)) + ": " +
                written.error().message);
}

Expected<std::vector<HeldToken>> allHeldTokens() {
    std::vector<HeldToken> held;
    std::vector<std::string> seen;
    for (auto store : allTokenStores) {
        auto tokens = readTokens(store);
        if (!tokens) return fail(tokens.error().message);
        for (auto& token : *tokens) {
            if (contains(seen, token)) continue;
            seen.push_back(token);
            held.push_back({std::move(token), store});
        }
    }
    return held;
}

std::optional<std::chrono::system_clock::time_point> storeWrittenAt(TokenStore store) {
    return platform::fs::modificationDate(tokenStorePath(store));
}

std::optional<std::chrono::system_clock::time_point> systemBootedAt() {
    auto boot = platform::kernel::bootTime();
    if (!boot) return std::nullopt;
    // Whole seconds, as "kern.boottime" is read.
    auto seconds = std::chrono::floor<std::chrono::seconds>(boot->time_since_epoch());
    if (seconds.count() < 1) return std::nullopt;
    return std::chrono::system_clock::time_point(seconds);
}

Expected<std::string> pfctlEnableWithToken() {
    auto result = runPfctl({"-E"});
    if (result.code != 0) return fail(pfctlFailure("pfctl -E", result));
    const std::string text = result.out + "\n" + result.err;
    for (std::string_view rest = text; !rest.empty();) {
        auto end = std::min(rest.find('\n'), rest.size());
        auto line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (line.find("Token") == std::string_view::npos) continue;
        // The first line naming the token decides: its last non-empty ":" piece, trimmed. A
        // line with nothing after a ":" ("Token:") names no token, and neither does one without
        // any ":" ("Token 42"): the line itself is not the token.
        while (!line.empty() && line.back() == ':')
            line.remove_suffix(1);
        auto colon = line.rfind(':');
        if (colon == std::string_view::npos) break;
        auto token = trimmedBlanks(line.substr(colon + 1));
        if (!token.empty()) return std::string(token);
        break;
    }
    return fail("pfctl -E returned no token");
}

Expected<void> persistTokenImmediately(const std::string& token, Notes& notes) {
    for (auto store : allTokenStores) {
        if (auto tokens = readTokens(store); tokens && contains(*tokens, token)) return {};
    }
    std::vector<std::string> errors;
    for (auto store : allTokenStores) {
        // A store that cannot be read is not rewritten: that would drop what it holds.
        auto tokens = readTokens(store);
        if (!tokens) {
            errors.push_back("could not write " + std::string(storeDescription(store)) + ": " +
                             tokens.error().message);
            continue;
        }
        if (contains(*tokens, token)) return {};
        tokens->push_back(token);
        auto written = writeTokens(*tokens, store);
        if (written) {
            if (store == TokenStore::emergency) {
                notes.push_back(
                    noteError("could not record the pf token in the state directory — wrote it "
                              "to %{public}s instead",
                              emergencyTokenFile));
            }
            return {};
        }
        errors.push_back(written.error().message);
    }
    return fail("could not record the pf reference " + token + " anywhere on disk: " + errors[0] +
                "; " + errors[1]);
}

Expected<void> pfctlReleaseToken(const std::string& token) {
    auto result = runPfctl({"-X", token});
    if (result.code == 0) return {};
    return fail(pfctlFailure("pfctl -X", result));
}

ReferenceRollback rollbackOwnReference(const std::string& token) {
    ReferenceRollback undone;
    if (!pfctlReleaseToken(token)) {
        undone.released = false;
        return undone;
    }
    for (auto store : allTokenStores) {
        auto tokens = readTokens(store);
        if (!tokens) {
            // Left recorded: the next lift's pfctl -X finds pf no longer lists it.
            undone.unrewritten.emplace_back(storeDescription(store), tokens.error().message);
            continue;
        }
        std::vector<std::string> rest;
        std::copy_if(tokens->begin(), tokens->end(), std::back_inserter(rest),
                     [&](const std::string& t) { return t != token; });
        if (rest == *tokens) continue;
        if (auto done = writeTokens(rest, store); !done)
            undone.unrewritten.emplace_back(storeDescription(store), done.error().message);
    }
    return undone;
}

TokenRelease releaseHeldTokens(std::optional<std::string> except) {
    const auto read = allHeldTokens();
    // Nothing is handed back that could not then be unrecorded, and nothing is rewritten.
    if (!read) {
        return TokenRelease::failed("the recorded pf references could not be read — " +
                                    read.error().message +
                                    ". ULVEX may still be holding pf enabled; the next lift "
                                    "tries again.");
    }
    const auto& everything = *read;
    std::vector<HeldToken> held;
    for (const auto& entry : everything) {
        if (!except || entry.token != *except) held.push_back(entry);
    }
    if (held.empty()) return TokenRelease::nothingHeld();

    const std::size_t attempted = std::min<std::size_t>(held.size(), 2);
    std::vector<HeldToken> failed;
    for (std::size_t i = 0; i < attempted; ++i) {
        if (runPfctl({"-X", held[i].token}).code == 0) continue;
        failed.push_back(held[i]);
    }

    std::vector<HardKillState::DatedToken> dated;
    for (const auto& entry : failed)
        dated.push_back({entry.token, storeWrittenAt(entry.store)});
    auto keep = HardKillState::keepAfterFailedRelease(dated, systemBootedAt());
    // A refused token that pf does not list names no reference: a helper killed after pf took
    // a reference back and before the file was rewritten leaves one behind.
    std::size_t unlisted = 0;
    if (!keep.empty()) {
        if (auto listed = listedReferences()) {
            unlisted = static_cast<std::size_t>(
                std::erase_if(keep, [&](const std::string& t) { return !contains(*listed, t); }));
        }
    }

    Notes notes;
    if (unlisted > 0) {
        notes.push_back(noteNotice(
            "pf lists no reference for %ld stored token(s) — they name nothing and were removed",
            static_cast<long>(unlisted)));
    }

    std::vector<HeldToken> stillHeld(held.begin() + static_cast<std::ptrdiff_t>(attempted),
                                     held.end());
    for (const auto& entry : failed) {
        if (contains(keep, entry.token)) stillHeld.push_back(entry);
    }
    std::vector<HeldToken> toRecord = stillHeld;
    for (const auto& entry : everything) {
        if (except && entry.token == *except) toRecord.push_back(entry);
    }

    for (auto store : allTokenStores) {
        std::vector<std::string> mine;
        for (const auto& entry : toRecord) {
            if (entry.store == store) mine.push_back(entry.token);
        }
        auto now = readTokens(store);
        if (now && mine == *now) continue;
        if (auto done = writeTokens(mine, store); !done) {
            notes.push_back(noteError("could not rewrite %{public}s: %{public}s",
                                      storeDescription(store), done.error().message));
        }
    }

    if (!stillHeld.empty()) {
        return TokenRelease::failed(
            "pfctl -X did not accept " + std::to_string(stillHeld.size()) +
                " stored token(s) written since the last boot — ULVEX may still be holding pf "
                "enabled. They are kept so the next lift can try again.",
            std::move(notes));
    }
    if (keep.size() + unlisted < failed.size()) {
        notes.push_back(
            noteNotice("pf token(s) predate this boot — they name no reference and were removed"));
    }
    return TokenRelease::released(std::move(notes));
}

bool forgetTokensFromEarlierBoots(Notes& notes) {
    const auto bootedAt = systemBootedAt();
    bool remaining = false;
    for (auto store : allTokenStores) {
        auto read = readTokens(store);
        if (!read) {
            // Kept as held: the lift or the next start reads it again.
            notes.push_back(noteError("could not read %{public}s: %{public}s",
                                      storeDescription(store), read.error().message));
            remaining = true;
            continue;
        }
        const auto& tokens = *read;
        if (tokens.empty()) continue;
        std::vector<HardKillState::DatedToken> dated;
        const auto writtenAt = storeWrittenAt(store);
        for (const auto& token : tokens)
            dated.push_back({token, writtenAt});
        auto keep = HardKillState::keepAfterFailedRelease(dated, bootedAt);
        if (keep.size() < tokens.size()) {
            // pf forgot every reference at the restart, and the number may name another
            // program's reference now: it is never handed to pfctl -X.
            for (const auto& token : tokens) {
                if (contains(keep, token)) continue;
                notes.push_back(noteNotice(
                    "pf token %{public}s predates this boot — it names no reference of ours "
                    "and was removed from %{public}s without pfctl -X",
                    token, storeDescription(store)));
            }
            if (auto done = writeTokens(keep, store); !done) {
                notes.push_back(noteError("could not rewrite %{public}s: %{public}s",
                                          storeDescription(store), done.error().message));
            }
        }
        auto after = readTokens(store);
        remaining = remaining || !after || !after->empty();
    }
    return remaining;
}

namespace {
// What a settled note holds: no reference list at all.
constexpr std::string_view settledNote = "settled\n";
}  // namespace

Expected<void> noteEnableUnderWay() {
    auto listed = listedTokens();
    if (!listed) return fail("pfctl -s References did not answer, so pf cannot be enabled safely");
    std::string text = "references\n";
    for (const auto& reference : *listed)
        text += reference + "\n";
    // pf forgets its references at a restart and /var/run is emptied with them: only a crash of
    // the helper must find the note.
    return platform::fs::writeAtomic(enableNoteFile, text, 0600,
                                     platform::fs::Outlives::processCrash);
}

Notes clearEnableNote() {
    return withdrawNote(enableNoteFile, "the note of a pfctl -E under way", settledNote,
                        platform::fs::Outlives::processCrash);
}

Notes reconcileEnableCutShort() {
    auto note = platform::fs::readFile(enableNoteFile);
    if (!note) {
        if (note.error().missing()) return {};
        return {noteError("could not read the note of a pfctl -E cut short: %{public}s",
                          note.error().message)};
    }
    auto lines = listingLines(*note);
    if (lines.empty() || lines.front() != "references")
        return clearEnableNote();  // settled, or not ours to act on
    std::vector<std::string> before(lines.begin() + 1, lines.end());
    auto held = allHeldTokens();
    if (!held) {
        return {
            noteError("a pfctl -E was cut short, but the recorded references could not be read: "
                      "%{public}s — the next start tries again",
                      held.error().message)};
    }
    auto listed = listedTokens();
    if (!listed) {
        return {
            noteError("a pfctl -E was cut short, but pfctl -s References did not answer — the next "
                      "start tries again")};
    }
    Notes notes;
    bool settled = true;
    for (const auto& reference : *listed) {
        if (contains(before, reference) ||
            std::any_of(held->begin(), held->end(),
                        [&](const HeldToken& h) { return h.token == reference; }))
            continue;
        if (auto released = pfctlReleaseToken(reference); !released) {
            notes.push_back(noteError(
                "a pfctl -E was cut short before its token %{public}s was recorded, and it "
                "could not be handed back: %{public}s — the next start tries again",
                reference, released.error().message));
            settled = false;
            continue;
        }
        notes.push_back(
            noteNotice("a pfctl -E was cut short before its token %{public}s was recorded — the "
                       "reference was handed back",
                       reference));
    }
    if (settled) append(notes, clearEnableNote());
    return notes;
}

}  // namespace ulvex::pf
