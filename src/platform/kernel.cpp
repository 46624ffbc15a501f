#include "platform/kernel.h"

#include <fstream>
#include <string>

#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/sim_records.h"
#include "platform/text.h"

namespace ulvex::platform::kernel {
namespace {

std::optional<long long> positiveSeconds(const std::string& seconds) {
    return text::signedDecimal<long long>(text::trimmed(seconds, text::asciiWhiteSpace),
                                          text::PlusSign::allowed, 1);
}

// Linux keeps the boot time as "btime SECONDS" in /proc/stat.
std::optional<long long> hostBootSeconds() {
    std::ifstream stat("/proc/stat");
    for (std::string line; std::getline(stat, line);) {
        if (line.rfind("btime ", 0) == 0) return positiveSeconds(line.substr(6));
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> bootTime() {
    std::optional<long long> seconds;
    if (!paths::systemRoot().empty()) {
        if (auto text = fs::readFile(sim_records::bootTimeFile())) seconds = positiveSeconds(*text);
    }
    if (!seconds) seconds = hostBootSeconds();
    if (!seconds) return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::seconds(*seconds));
}

}  // namespace ulvex::platform::kernel
