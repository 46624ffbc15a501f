#include "pf/RecordFiles.h"

namespace ulvex::pf {

Notes withdrawNote(const std::string& path, std::string_view what, std::string_view settled,
                   platform::fs::Outlives outlives) {
    auto removed = platform::fs::remove(path, outlives);
    if (removed) return {};
    // A rename over it may still work where the unlink did not.
    auto overwritten = platform::fs::writeAtomic(path, settled, 0600, outlives);
    if (overwritten) {
        return {noteError("could not clear %{public}s (%{public}s) — marked settled instead",
                          std::string(what), removed.error().message)};
    }
    return {noteError(
        "could not clear %{public}s: %{public}s; nor mark it settled: %{public}s — the next start "
        "may act on it",
        std::string(what), removed.error().message, overwritten.error().message)};
}

}  // namespace ulvex::pf
