// Any `pfctl -s info` output. The first "Status:" line alone decides: lines before it that are
// no status line and anything after it never change the answer, and an answer of enabled or
// disabled always rests on that word.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "pf/HardKillState.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ulvex::fuzz::require;
    using ulvex::pf::HardKillState::pfStatusIsEnabled;
    const std::string info(ulvex::fuzz::textOf(data, size));
    const auto enabled = pfStatusIsEnabled(info);
    if (enabled) {
        require(info.find(*enabled ? "Enabled" : "Disabled") != std::string::npos,
                "an answer rests on the status word");
    }
    require(pfStatusIsEnabled("No ALTQ support in kernel\n" + info) == enabled,
            "a line before the status does not change the answer");
    require(pfStatusIsEnabled("Status: Enabled for 0 days 00:00:01\n" + info) == true,
            "the first status line decides (enabled)");
    require(pfStatusIsEnabled("Status: Disabled\n" + info) == false,
            "the first status line decides (disabled)");
    if (info.find("Status:") == std::string::npos)
        require(!enabled.has_value(), "no status line, no answer");
    return 0;
}
