#pragma once

#include <string>
#include <string_view>

#include "platform/fs.h"

// Files only. The notes whose mere presence makes the next start act (a load or an enable cut
// short, a held-back request): taking one back must not fail quietly.
namespace ulvex::pf {

// Removes the note. When that fails it is overwritten with `settled`, which the next start reads
// as nothing to do; when that fails too, both failures are logged (file and errno each).
void withdrawNote(const std::string& path, std::string_view what, std::string_view settled,
                  platform::fs::Outlives outlives);

}  // namespace ulvex::pf
