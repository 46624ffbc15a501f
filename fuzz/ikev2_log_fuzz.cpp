// Any `log show` output, with the first line as the server address when it is a valid one (the
// method refuses every other). What is kept is the input's own lines, in order, each naming the
// server or one of the kept patterns; filtering again keeps all of it; the result stays within
// its character bound, and well-formed UTF-8 stays well-formed when it is cut.
#include <cstdint>
#include <functional>
#include <string>

#include "FuzzSupport.h"
#include "diagnostics/IKEv2DiagnosticLog.h"
#include "platform/unicode.h"

namespace {

using ulvex::fuzz::require;
constexpr std::size_t boundCharacters = 262144;

bool isWellFormed(std::string_view text) {
    return ulvex::platform::unicode::scalars(text).has_value();
}

void check(std::string_view output, std::string_view server) {
    const auto kept = ulvex::diagnostics::filterIKEv2DiagnosticLines(output, server);
    if (isWellFormed(output)) {
        require(isWellFormed(kept), "well-formed text stays well-formed");
        // No more bytes than the bound means no more characters either.
        require(kept.size() <= boundCharacters ||
                    ulvex::platform::unicode::graphemeClusters(kept)->size() <= boundCharacters,
                "the result stays within its bound");
    } else {
        require(kept.size() <= output.size(), "the result is no longer than the output");
    }
    // Each kept line is the next matching line of the output (the last may be cut short).
    std::size_t from = 0;
    for (std::size_t start = 0; start < kept.size();) {
        std::size_t end = std::min(kept.find('\n', start), kept.size());
        const std::string_view line = std::string_view(kept).substr(start, end - start);
        require(!line.empty(), "no empty line is kept");
        const std::size_t at = output.find(line, from);
        require(at != std::string_view::npos, "every kept line is the output's, in order");
        from = at + line.size();
        const bool last = end == kept.size();
        bool matters = line.find(server) != std::string_view::npos;
        for (std::string_view pattern :
             {"NEIKEv2ProtocolErrorDomain", " state ", "Completed connection", "Tunnel Status"})
            matters = matters || line.find(pattern) != std::string_view::npos;
        require(matters || (last && kept.size() >= boundCharacters),
                "every kept line names the server or a kept pattern");
        start = end + 1;
    }
    // Shorter than the bound in bytes, so nothing was cut.
    if (kept.size() < boundCharacters)
        require(ulvex::diagnostics::filterIKEv2DiagnosticLines(kept, server) == kept,
                "filtering again keeps everything");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = ulvex::fuzz::textOf(data, size);
    const auto newline = input.find('\n');
    const auto first = input.substr(0, newline);
    const auto rest =
        newline == std::string_view::npos ? std::string_view{} : input.substr(newline + 1);
    const std::string_view server =
        ulvex::diagnostics::isValidServerAddress(first) ? first : "vpn.example.com";
    check(rest, server);
    check(input, server);

    // Long output, to reach the bound: for one input in 256 (chosen by its hash, so a finding
    // replays), the input repeated past 256 KiB.
    if (std::hash<std::string_view>{}(input) % 256 == 0) {
        std::string long_;
        while (long_.size() <= 4 * boundCharacters / 3)
            long_.append(input).push_back('\n');
        check(long_, server);
    }
    return 0;
}
