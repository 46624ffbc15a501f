#include "diagnostics/GatewayPingMedian.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ulvex {
namespace {

using diagnostics::parseGatewayPingMedianMillis;

std::string reply(int sequence, const std::string& millis) {
    return "64 bytes from 192.168.1.1: icmp_seq=" + std::to_string(sequence) +
           " ttl=64 time=" + millis + " ms\n";
}

TEST(GatewayPingMedian, WarmRepliesGiveTheirMedian) {
    const std::string five = "PING 192.168.1.1 (192.168.1.1): 56 data bytes\n" + reply(0, "10.1") +
                             reply(1, "2.0") + "Request timeout for icmp_seq 2\n" +
                             reply(3, "3.0") + reply(4, "4.0") + reply(5, "5.0") +
                             "\n--- 192.168.1.1 ping statistics ---\n"
                             "6 packets transmitted, 5 packets received, 16.7% packet loss\n"
                             "round-trip min/avg/max/stddev = 2.000/4.820/10.100/2.900 ms\n";
    struct Case {
        const char* what;
        std::string output;
        bool discardCold;
        std::optional<double> median;
    };
    const Case cases[] = {
        {"cold reply dropped, even count averages the middle two", five, true, 3.5},
        {"cold reply kept, odd count takes the middle", five, false, 4.0},
        {"odd count after the cold reply is dropped",
         reply(0, "5") + reply(1, "1") + reply(2, "3") + reply(3, "2"), true, 2.0},
        {"a single reply is never discarded", reply(0, "7.25"), true, 7.25},
        {"two replies without discarding", reply(0, "4.0") + reply(1, "6.0"), false, 5.0},
        {"nothing came back",
         "PING 10.0.0.9 (10.0.0.9): 56 data bytes\nRequest timeout for icmp_seq 0\n\n"
         "--- 10.0.0.9 ping statistics ---\n"
         "2 packets transmitted, 0 packets received, 100.0% packet loss\n",
         true, std::nullopt},
        {"empty output", "", false, std::nullopt},
        {"a reply line as ping prints it",
         "64 bytes from 10.0.0.1: icmp_seq=0 ttl=64 time=0.512 ms", false, 0.512},
        {"ping6's reply line", "16 bytes from fe80::1%en0, icmp_seq=0 hlim=64 time=1.250 ms\n",
         false, 1.25},
        // Unparseable runs and lines without the exact marker contribute nothing.
        {"runs that are no number",
         "time= ms\ntime=1.2.3 ms\nTime=9 ms\ntime=\u0663 ms\ntime=.\n" + reply(0, "8"), false,
         8.0},
        {"the first marker of a line counts", "time=3 time=100\n", false, 3.0},
        {"every line break splits, CR LF once",
         "time=1\r\ntime=2\rtime=3\vtime=4\ftime=5\xC2\x85time=6\u2028time=7\u2029time=8", true,
         5.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto median = parseGatewayPingMedianMillis(c.output, c.discardCold);
        ASSERT_EQ(median.has_value(), c.median.has_value());
        if (median) {
            EXPECT_DOUBLE_EQ(*median, *c.median);
        }
    }
}

TEST(GatewayPingMedian, TheMiddleOfTwoHugeTimesIsNoInfinity) {
    // Two finite times whose sum is beyond the largest double.
    const std::string huge = "1" + std::string(308, '0');
    const auto median = parseGatewayPingMedianMillis(reply(0, huge) + reply(1, huge), false);
    ASSERT_TRUE(median.has_value());
    EXPECT_DOUBLE_EQ(*median, 1e308);
}

}  // namespace
}  // namespace ulvex
