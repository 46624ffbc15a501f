// The operating system's version, as the system records it in its version property list.
#include <charconv>
#include <tuple>

#include "platform/fs.h"
#include "platform/security.h"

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
    int parts[3] = {0, 0, 0};
    int count = 0;
    while (true) {
        if (count == 3 || text.empty()) return std::nullopt;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parts[count]);
        if (error != std::errc() || end == text.data() || parts[count] < 0) return std::nullopt;
        ++count;
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
        if (text.empty()) break;
        if (text.front() != '.') return std::nullopt;
        text.remove_prefix(1);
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
