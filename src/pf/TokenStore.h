#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pf/Notes.h"
#include "platform/expected.h"

// Asks pf (taking and handing back references) and keeps files. The pf enable references the
// helper holds: every token taken is on disk before anything else happens, and every hand-back
// takes it off disk. Writers run under the pf lock.
namespace ulvex::pf {

// Visited in this order, always.
enum class TokenStore { primary, emergency };
inline constexpr TokenStore allTokenStores[] = {TokenStore::primary, TokenStore::emergency};

// The macOS path of the store's file.
const std::string& tokenStorePath(TokenStore store);

struct HeldToken {
    std::string token;
    TokenStore store;  // the file it was read from
    bool operator==(const HeldToken&) const = default;
};

struct TokenRelease {
    enum class Case { nothingHeld, released, failed };
    Case kind;
    std::string message;  // only for failed
    Notes notes;          // what the hand-back has to say beside its result, for the caller to log

    static TokenRelease nothingHeld() { return {Case::nothingHeld, {}, {}}; }
    static TokenRelease released(Notes notes = {}) {
        return {Case::released, {}, std::move(notes)};
    }
    static TokenRelease failed(std::string message, Notes notes = {}) {
        return {Case::failed, std::move(message), std::move(notes)};
    }
    // The result, not what was said on the way.
    bool operator==(const TokenRelease& other) const {
        return kind == other.kind && message == other.message;
    }
};

// Tokens in file order; a missing or undecodable file holds none. A file that cannot be read is
// the error (its path and errno): never "no tokens", or a rewrite would drop them.
[[nodiscard]] Expected<std::vector<std::string>> readTokens(TokenStore in);
// An empty list removes the file; otherwise the file is replaced whole.
[[nodiscard]] Expected<void> writeTokens(const std::vector<std::string>& tokens, TokenStore store);
// Primary first; a token recorded in both stores is listed once, with the primary store.
[[nodiscard]] Expected<std::vector<HeldToken>> allHeldTokens();
std::optional<std::chrono::system_clock::time_point> storeWrittenAt(TokenStore store);
std::optional<std::chrono::system_clock::time_point> systemBootedAt();

// "pfctl -E": enables pf with a new reference, and returns its token.
[[nodiscard]] Expected<std::string> pfctlEnableWithToken();
// Before a pfctl -E: the references pf lists now, noted on disk, so a crash between the enable
// and persistTokenImmediately leaves the new reference findable. Fails (and nothing may be
// enabled then) when pf cannot list them or the note cannot be written.
[[nodiscard]] Expected<void> noteEnableUnderWay();
// Once the new token is recorded or handed back. Returns what failed, for the caller to log.
[[nodiscard]] Notes clearEnableNote();
// At start, with the pf lock held: after an enable cut short, the references pf lists beyond the
// note and the records are the helper's, unrecorded: they are handed back. The note stays when
// pf cannot list them, for the next start. Returns what it did, for the caller to log.
[[nodiscard]] Notes reconcileEnableCutShort();
// Succeeds once the token is recorded in at least one store; a token that only the emergency
// file holds is noted.
[[nodiscard]] Expected<void> persistTokenImmediately(const std::string& token, Notes& notes);
// "pfctl -X token".
[[nodiscard]] Expected<void> pfctlReleaseToken(const std::string& token);
// What undoing an engage's own reference left undone: a refused hand-back (its token stays
// recorded) and the stores that could not be rewritten, with why.
struct ReferenceRollback {
    bool released = true;
    std::vector<std::pair<std::string, std::string>> unrewritten;  // store, why
};
// Undoes one engage's own reference; a refused hand-back leaves the token recorded. Logs
// nothing: the caller reports what it returns.
[[nodiscard]] ReferenceRollback rollbackOwnReference(const std::string& token);
// Hands back at most two recorded references (never `except`) and unrecords them; refused
// tokens written before the current boot are forgotten as stale.
[[nodiscard]] TokenRelease releaseHeldTokens(std::optional<std::string> except);
// At start-up, before anything takes a reference: the tokens of a store last written before the
// current boot are dropped without being handed back (pf forgot them at the restart, and the
// number may name another program's reference now). Whether any token is still recorded; what
// was dropped, and what could not be read or rewritten, is appended to `notes`.
[[nodiscard]] bool forgetTokensFromEarlierBoots(Notes& notes);

}  // namespace ulvex::pf
