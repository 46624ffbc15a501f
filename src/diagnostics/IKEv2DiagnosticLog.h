#pragma once

#include <string>
#include <string_view>
#include <vector>

// The recent log lines of the system's IKEv2 provider that concern one VPN server.
namespace ulvex::diagnostics {

// Host names, IPv4 and IPv6 addresses: 1 to 255 characters of letters, marks, numbers and
// ".", ":", "-", "_".
bool isValidServerAddress(std::string_view address);

// The lines that carry protocol errors, state changes, completion, tunnel status or the server's
// address, in order, joined by line feeds; at most 262144 characters.
std::string filterIKEv2DiagnosticLines(std::string_view output, std::string_view serverAddress);

// How far back log show looks for lines since `sinceEpoch` (seconds since 1970) when it is
// `now`: the window rounded up and held to 1…300 seconds, plus 5 seconds ("66s").
std::string ikev2LogLookback(double now, double sinceEpoch);

// The log show command line for that lookback (after "/usr/bin/log").
std::vector<std::string> ikev2LogArguments(const std::string& lookback);

}  // namespace ulvex::diagnostics
