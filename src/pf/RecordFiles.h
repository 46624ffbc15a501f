#pragma once

#include <string>
#include <string_view>

#include "pf/Notes.h"
#include "platform/fs.h"

// Files only. The notes whose mere presence makes the next start act (a load or an enable cut
// short, a held-back request): taking one back must not fail quietly.
namespace ulvex::pf {

// Removes the note. When that fails it is overwritten with `settled`, which the next start reads
// as nothing to do; what failed is returned for the caller to log (file and errno each).
[[nodiscard]] Notes withdrawNote(const std::string& path, std::string_view what,
                                 std::string_view settled, platform::fs::Outlives outlives);

}  // namespace ulvex::pf
