#pragma once

#include <functional>
#include <string_view>

#include "platform/expected.h"

// One directory named by its macOS path, reached from the system root without following a link
// on the way or at its end, so a link swapped in for it or for a folder above it is refused,
// never followed. For directories another account may write: what is in them is looked at one
// entry at a time and removed by name.
namespace ulvex::platform::directory {

// Calls `visit` with each entry's name ("." and ".." aside) and whether it is a directory
// itself (a link is not). Fails with the path and the reason when the directory cannot be
// opened or read (a link or a file in its place included).
[[nodiscard]] Expected<void> forEachEntry(
    std::string_view macPath,
    const std::function<void(std::string_view name, bool directory)>& visit);

// Removes the entry `name` of the directory unless it is a directory (a link goes itself, never
// what it points at). An entry already gone is success.
[[nodiscard]] Expected<void> removeEntry(std::string_view macPath, std::string_view name);

// Removes the directory if it is empty; fails (ENOTEMPTY) when it is not. Gone already is
// success.
[[nodiscard]] Expected<void> removeIfEmpty(std::string_view macPath);

}  // namespace ulvex::platform::directory
