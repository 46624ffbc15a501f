#pragma once

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "platform/paths.h"
#include "platform/text.h"

namespace ulvex::sim {

// A whole decimal number and nothing else ("12", "-3"; not "12ms", not "").
inline std::optional<int> intArgument(const std::string& text) {
    return platform::text::signedDecimal<int>(text, platform::text::PlusSign::allowed);
}

// The simulated Mac a management command names: ROOT made absolute and set as the system
// root (the pf model reads "/etc/pf.conf" through it). Absent, with a message, when unusable.
inline std::optional<std::string> openRoot(const std::string& command, const std::string& given) {
    std::error_code ec;
    auto root = std::filesystem::canonical(given, ec);
    if (ec || !std::filesystem::is_directory(root / "private/var/sim")) {
        std::cerr << "ulvex-sim " << command << ": " << given << " is not a simulated Mac\n";
        return std::nullopt;
    }
    if (auto set = platform::paths::setSystemRoot(root.string()); !set) {
        std::cerr << "ulvex-sim " << command << ": " << set.error().message << "\n";
        return std::nullopt;
    }
    return root.string();
}

}  // namespace ulvex::sim
