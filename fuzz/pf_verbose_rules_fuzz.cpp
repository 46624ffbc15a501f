// Any `pfctl -v -a ANCHOR -sr` output. The count read is never negative; only the first
// statistics line after the catch-all decides, so a rule line put in front changes nothing and
// a catch-all with its counter put in front answers with that counter whatever follows.
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "pf/HardKillProof.h"
#include "pf/PFRuleBuilder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ulvex::fuzz::require;
    using ulvex::pf::HardKillProof::catchAllEvaluations;
    const std::string listing(ulvex::fuzz::textOf(data, size));
    const std::string catchAll(ulvex::pf::PFRuleBuilder::hardKillCatchAll);

    const auto count = catchAllEvaluations(listing, catchAll);
    require(!count || *count >= 0, "a count is never negative");
    require(catchAllEvaluations("pass quick on lo0 all no state\n" + listing, catchAll) == count,
            "a rule line in front changes nothing");

    // Any 63-bit counter the input's first bytes spell, and one past the 64-bit range.
    std::uint64_t bits = 0;
    std::memcpy(&bits, data, std::min(size, sizeof bits));
    const auto counter = static_cast<std::int64_t>(bits >> 1);
    require(catchAllEvaluations(catchAll + "\n  [ Evaluations: " + std::to_string(counter) +
                                    "  Packets: 0  Bytes: 0  States: 0 ]\n" + listing,
                                catchAll) == counter,
            "the first counter after the catch-all is the count");
    require(!catchAllEvaluations(catchAll + "\n  [ Evaluations: 9223372036854775808 ]\n" + listing,
                                 catchAll),
            "a counter past the 64-bit range is no count");
    return 0;
}
