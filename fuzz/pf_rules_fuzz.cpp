// Any `pfctl -sr` output, of the main ruleset or of an anchor. Normalising is idempotent and
// drops only blanks; every preempting pass is a listed quick pass rule; and the static proof
// is deny by default: an unreadable ruleset, a pass or foreign call ahead of the Apple call, or
// a sibling's pass always gives a reason, and nothing else does.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "pf/HardKillProof.h"
#include "pf/ListingText.h"
#include "pf/StatePaths.h"

namespace {

using namespace ulvex;
using fuzz::require;
using Strings = std::vector<std::string>;

bool hasWord(std::string_view line, std::string_view word) {
    const auto all = pf::words(line);
    return std::find(all.begin(), all.end(), word) != all.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string listing(fuzz::textOf(data, size));
    const auto& wildcard = pf::appleWildcard;

    const auto normal = pf::HardKillProof::normalisedDump(listing);
    require(pf::HardKillProof::normalisedDump(normal) == normal, "normalising is idempotent");
    require(pf::HardKillProof::normalisedDump("\n \t\n" + listing + "\n\t \n") == normal,
            "blank lines at either end do not count");

    const auto lines = pf::listingLines(listing);
    const auto beforeApple = pf::HardKillProof::preemptingPasses(listing, true, wildcard);
    const auto everywhere = pf::HardKillProof::preemptingPasses(listing, false, wildcard);
    require(beforeApple.size() <= everywhere.size() &&
                std::equal(beforeApple.begin(), beforeApple.end(), everywhere.begin()),
            "the passes ahead of the Apple call begin the passes of the whole listing");
    for (const auto& pass : everywhere) {
        require(std::find(lines.begin(), lines.end(), pass) != lines.end(),
                "a pass is one listed line");
        require((pass == "pass" || pass.starts_with("pass ")) && hasWord(pass, "quick"),
                "a pass is a quick pass rule");
    }
    const auto calls = pf::HardKillProof::unreadableCallsBeforeOurs(listing, wildcard);
    for (const auto& call : calls)
        require(
            call.starts_with("anchor ") && call.find("\"" + wildcard + "\"") == std::string::npos,
            "a foreign call is an anchor line other than the Apple call");

    const bool ahead = !beforeApple.empty() || !calls.empty();
    require(pf::HardKillProof::bypassReason(true, listing, Strings{}).has_value() == ahead,
            "a reason exactly when something stands ahead of the blackout");
    require(pf::HardKillProof::bypassReason(false, listing, Strings{}).has_value(),
            "an unreadable ruleset always gives a reason");
    require(pf::HardKillProof::bypassReason(true, listing, std::nullopt).has_value(),
            "unreadable siblings always give a reason");
    require(pf::HardKillProof::bypassReason(true, listing, Strings{"com.apple/x: pass quick all"})
                .has_value(),
            "a sibling's pass always gives a reason");

    // A quick pass ahead of everything the listing holds is always found.
    require(
        pf::HardKillProof::preemptingPasses("pass quick all\n" + listing, true, wildcard).front() ==
            "pass quick all",
        "a leading quick pass is found");
    return 0;
}
