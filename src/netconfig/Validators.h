#pragma once

#include <string>
#include <string_view>

// The narrow rules every client text passes before it becomes an argument of a root tool or a
// SystemConfiguration key. Texts are UTF-8; text that is not well-formed UTF-8 never passes.
namespace ulvex::netconfig {

// 1 to 24 ASCII letters and digits ("en0", "bridge100").
bool isValidBSDName(std::string_view name);
// "ipsec" or "utun" followed by at least one number character, 16 characters at most.
bool isValidTunnelInterfaceName(std::string_view name);
// 1 to 64 characters of letters, marks, numbers, white space and "-", "_", "(", ")", ".".
bool isValidServiceName(std::string_view name);
// A dotted quad of decimal pieces without leading zeros, after trimming.
bool isValidIPv4(std::string_view text);
// A prefix length 0-32 or a dotted mask with contiguous one-bits, after trimming.
bool isValidIPv4SubnetMask(std::string_view text);
// The dotted mask of a valid subnet mask: a prefix length ("24") becomes "255.255.255.0", a
// dotted mask stays as given. networksetup's -setmanual takes only the dotted form.
std::string dottedIPv4SubnetMask(std::string_view validMask);
// What the platform's IPv6 parser accepts, after trimming.
bool isValidIPv6(std::string_view text);
// 1 to 32 UTF-8 bytes without control characters.
bool isValidSSID(std::string_view ssid);

}  // namespace ulvex::netconfig
