#pragma once

#include <optional>
#include <string_view>

namespace ulvex::diagnostics {

// The median round-trip time, in milliseconds, of ping's reply lines ("… time=12.345 ms").
// discardCold drops the first reply (which may include address resolution) when at least two
// were seen. Absent when no reply line is left.
std::optional<double> parseGatewayPingMedianMillis(std::string_view output, bool discardCold);

}  // namespace ulvex::diagnostics
