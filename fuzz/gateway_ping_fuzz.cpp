// Any ping output. The median is a finite, non-negative number of milliseconds; it depends on
// the multiset of replies only, so the output twice over has the same median; and lines that are
// no reply change nothing.
#include <cmath>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "diagnostics/GatewayPingMedian.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ulvex::diagnostics::parseGatewayPingMedianMillis;
    using ulvex::fuzz::require;
    const std::string output(ulvex::fuzz::textOf(data, size));
    for (bool discardCold : {false, true}) {
        const auto median = parseGatewayPingMedianMillis(output, discardCold);
        if (median) require(std::isfinite(*median) && *median >= 0, "a median is a finite time");
        require(parseGatewayPingMedianMillis("PING 192.168.1.1 (192.168.1.1): 56 data bytes\n" +
                                                 output + "\nRequest timeout for icmp_seq 9\n",
                                             discardCold) == median,
                "lines that are no reply change nothing");
    }
    const auto median = parseGatewayPingMedianMillis(output, false);
    require(parseGatewayPingMedianMillis(output + "\n" + output, false) == median,
            "the same replies twice have the same median");
    return 0;
}
