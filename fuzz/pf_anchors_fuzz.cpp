// Any `pfctl -a com.apple -s Anchors` output. Every name handed on is one whole listed word (no
// blank, no comment), never the blackout anchor itself under any parent, and a bare name is put
// under the blackout anchor's parent; an own name without a parent adds none.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "pf/HardKillProof.h"
#include "pf/ListingText.h"
#include "pf/StatePaths.h"

namespace {

using ulvex::fuzz::require;

void check(std::string_view listing, const std::string& ours) {
    const auto slash = ours.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : ours.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? ours : ours.substr(slash + 1);
    const auto lines = ulvex::pf::listingLines(listing);
    for (const auto& name : ulvex::pf::HardKillProof::siblingAnchorNames(listing, ours)) {
        require(!name.empty() && name.find_first_of(" \t\n") == std::string::npos,
                "a sibling name is one word");
        require(name.front() != '#', "a comment is no sibling");
        const auto at = name.rfind('/');
        require((at == std::string::npos ? name : name.substr(at + 1)) != leaf,
                "the blackout anchor is never its own sibling");
        bool listed = false;
        for (auto line : lines) {
            listed = listed || line == name ||
                     (!parent.empty() && line.find('/') == std::string_view::npos &&
                      parent + "/" + std::string(line) == name);
        }
        require(listed, "every sibling was listed, as it is or under our parent");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto listing = ulvex::fuzz::textOf(data, size);
    check(listing, ulvex::pf::blackoutAnchor);
    check(listing, "mine");
    return 0;
}
