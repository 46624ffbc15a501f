// Any client texts for the network configuration methods, cut from the input at 0x1F (one list
// for the service order, each piece also tried alone). Nothing a validator accepts carries a
// control character, line end or NUL into a tool's arguments (an SSID may hold a line separator,
// never a control character); an accepted IPv4 address is one the system reads, in the system's
// own spelling; an accepted IPv6 address is one the system reads; and an accepted service order
// has only non-blank names.
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "netconfig/ArgumentRejections.h"
#include "netconfig/Validators.h"
#include "platform/inet.h"
#include "platform/unicode.h"

namespace {

namespace unicode = ulvex::platform::unicode;
namespace inet = ulvex::platform::inet;
using namespace ulvex::netconfig;
using ulvex::fuzz::require;

// Well-formed UTF-8 without line ends or control characters other than the tab, which counts
// as white space in a name (NUL is a control character).
bool isPlainText(std::string_view text) {
    const auto scalars = unicode::scalars(text);
    if (!scalars) return false;
    for (char32_t c : *scalars)
        if ((c != U'\t' && unicode::isControl(c)) || unicode::isLineEnd(c)) return false;
    return true;
}

void checkOne(std::string_view text) {
    if (isValidBSDName(text) || isValidTunnelInterfaceName(text) || isValidServiceName(text))
        require(isPlainText(text), "an accepted name is plain text");
    if (isValidBSDName(text))
        require(text.find_first_of(" -./") == std::string_view::npos, "a BSD name is one word");
    // An SSID may hold any character but a control character (a line separator is one it may).
    if (isValidSSID(text)) {
        const auto scalars = unicode::scalars(text);
        require(scalars && text.size() <= 32, "an SSID is at most 32 bytes of UTF-8");
        for (char32_t c : *scalars)
            require(!unicode::isControl(c), "an SSID has no control character");
    }

    const auto trimmed = unicode::trimmedWhiteSpaceAndLineEnds(text);
    if (isValidIPv4(text)) {
        const auto address = inet::parseIPv4(*trimmed);
        require(address.has_value(), "an accepted IPv4 address is one the system reads");
        require(inet::formatIPv4(*address) == *trimmed, "in the system's own spelling");
    }
    if (isValidIPv4SubnetMask(text)) require(isPlainText(*trimmed), "a mask is plain text");
    if (isValidIPv6(text)) {
        require(isPlainText(*trimmed) && trimmed->find(' ') == std::string_view::npos,
                "an accepted IPv6 address is one word");
        require(inet::parseIPv6(*trimmed).has_value(), "the system reads it");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = ulvex::fuzz::textOf(data, size);
    std::vector<std::string> names;
    for (std::string_view rest = input;;) {
        const auto at = rest.find('\x1f');
        names.emplace_back(rest.substr(0, at));
        checkOne(names.back());
        if (at == std::string_view::npos) break;
        rest.remove_prefix(at + 1);
    }
    if (!ulvex::netconfig::validateServiceOrderList(names)) {
        require(names.size() <= 64, "at most 64 names");
        for (const auto& name : names) {
            require(isPlainText(name), "an ordered name is plain text");
            const auto trimmed = unicode::trimmedWhiteSpaceAndLineEnds(name);
            require(trimmed && !trimmed->empty(), "an ordered name is not blank");
        }
    }
    return 0;
}
