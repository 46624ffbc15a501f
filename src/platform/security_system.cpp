// The operating system's version, as the system records it in its version property list.
#include <limits>
#include <tuple>

#include "platform/fs.h"
#include "platform/security.h"
#include "platform/text.h"

namespace ulvex::platform::security {
namespace {

constexpr std::string_view systemVersionPath = "/System/Library/CoreServices/SystemVersion.plist";

std::string_view skipSpace(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                             text.front() == '\r')) {
        text.remove_prefix(1);
    }
    return text;
}

// The string value that follows <key>NAME</key> in a property list.
std::optional<std::string_view> stringValue(std::string_view plist, std::string_view name) {
    std::string key = "<key>" + std::string(name) + "</key>";
    auto at = plist.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = skipSpace(plist.substr(at + key.size()));
    constexpr std::string_view open = "<string>", close = "</string>";
    if (rest.substr(0, open.size()) != open) return std::nullopt;
    rest.remove_prefix(open.size());
    auto end = rest.find(close);
    if (end == std::string_view::npos) return std::nullopt;
    return rest.substr(0, end);
}

}  // namespace

std::optional<OperatingSystemVersion> parseOperatingSystemVersion(std::string_view text) {
    constexpr int largest = std::numeric_limits<int>::max();
    int parts[3] = {0, 0, 0};
    for (int count = 0;; ++count) {
        if (count == 3) return std::nullopt;
        const auto dot = text.find('.');
        const auto part = text::decimal<unsigned>(text.substr(0, dot), largest);
        if (!part) return std::nullopt;
        parts[count] = static_cast<int>(*part);
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return OperatingSystemVersion{parts[0], parts[1], parts[2]};
}

std::optional<OperatingSystemVersion> operatingSystemVersion() {
    auto plist = fs::readFile(systemVersionPath);
    if (!plist) return std::nullopt;
    auto version = stringValue(*plist, "ProductVersion");
    if (!version) return std::nullopt;
    return parseOperatingSystemVersion(*version);
}

bool isOperatingSystemAtLeast(OperatingSystemVersion wanted) {
    auto running = operatingSystemVersion();
    if (!running) return false;
    auto key = [](const OperatingSystemVersion& v) {
        return std::tuple(v.majorVersion, v.minorVersion, v.patchVersion);
    };
    return key(*running) >= key(wanted);
}

}  // namespace ulvex::platform::security
