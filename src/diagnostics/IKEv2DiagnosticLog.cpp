#include "diagnostics/IKEv2DiagnosticLog.h"

#include <array>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/Characters.h"
#include "platform/text.h"
#include "platform/unicode.h"
#include "service/HelperService.h"
#include "service/ProcessRunner.h"
#include "service/ReplyOutcome.h"

namespace ulvex {
namespace diagnostics {
namespace {

constexpr double logBudgetSeconds = 30;
constexpr std::size_t maxServerAddressCharacters = 255;
constexpr std::size_t maxFilteredCharacters = 262144;  // 256 KiB
constexpr std::size_t maxErrorCharacters = 200;

constexpr std::array<std::string_view, 4> keptPatterns = {"NEIKEv2ProtocolErrorDomain", " state ",
                                                          "Completed connection", "Tunnel Status"};

double secondsSinceEpoch() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

bool isValidServerAddress(std::string_view address) {
    if (address.empty()) return false;
    const auto characters = characterCount(address);
    if (!characters || *characters > maxServerAddressCharacters) return false;
    const auto decoded = platform::unicode::scalars(address);
    if (!decoded) return false;
    for (char32_t c : *decoded) {
        const bool allowed = platform::unicode::isLetterMarkOrNumber(c) || c == U'.' || c == U':' ||
                             c == U'-' || c == U'_';
        if (!allowed) return false;
    }
    return true;
}

std::string filterIKEv2DiagnosticLines(std::string_view output, std::string_view serverAddress) {
    std::vector<std::string> lines;
    for (std::string_view line : platform::text::fields(output, '\n')) {
        bool keep = line.find(serverAddress) != std::string_view::npos;
        for (std::string_view pattern : keptPatterns) {
            keep = keep || line.find(pattern) != std::string_view::npos;
        }
        if (keep) lines.emplace_back(line);
    }
    std::string kept = platform::text::joined(lines, "\n");
    if (kept.size() > maxFilteredCharacters) {
        kept.resize(characterPrefix(kept, maxFilteredCharacters).size());
    }
    return kept;
}

std::string ikev2LogLookback(double now, double sinceEpoch) {
    double window = std::ceil(now - sinceEpoch);
    // A clock that went back, a start in the future or a value that is no number reads as 1.
    if (!(window >= 1)) window = 1;
    if (window > 300) window = 300;
    return std::to_string(static_cast<long>(window) + 5) + "s";
}

std::vector<std::string> ikev2LogArguments(const std::string& lookback) {
    return {"show",
            "--last",
            lookback,
            "--info",
            "--debug",
            "--predicate",
            "process == \"NEIKEv2Provider\""};
}

}  // namespace diagnostics

namespace diagnostics {
namespace {

service::OptionalTextOutcome ikev2LogOutcome(double sinceEpoch, const std::string& serverAddress) {
    if (!isValidServerAddress(serverAddress))
        return service::OptionalTextOutcome(std::nullopt, "Invalid server address");
    const std::string lookback = ikev2LogLookback(secondsSinceEpoch(), sinceEpoch);
    const auto run = service::runTool(
        {"/usr/bin/log", ikev2LogArguments(lookback), std::nullopt, logBudgetSeconds});
    if (!run) {
        // The words are cut to their first characters, and the colon stays when there are none.
        return service::OptionalTextOutcome(
            std::nullopt,
            run.error().headline("log show") + ": " +
                std::string(characterPrefix(run.error().words(), maxErrorCharacters)));
    }
    return service::OptionalTextOutcome(filterIKEv2DiagnosticLines(run->out, serverAddress),
                                        std::nullopt);
}

}  // namespace
}  // namespace diagnostics

void HelperService::readIKEv2DiagnosticLog(double sinceEpoch, std::string serverAddress,
                                           OptionalTextReply reply) {
    diagnostics::ikev2LogOutcome(sinceEpoch, serverAddress).report(log, reply);
}

}  // namespace ulvex
