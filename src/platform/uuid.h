#pragma once

#include <optional>
#include <string>

namespace ulvex::platform::uuid {

// A fresh random (version 4) UUID in its canonical text form, upper case:
// "E621E1F8-C36C-495A-93FC-0C247A3E6E5F". Absent when the random source fails.
[[nodiscard]] std::optional<std::string> randomUUIDString();

}  // namespace ulvex::platform::uuid
