#pragma once

#include <optional>
#include <string>

#include "platform/expected.h"

namespace ulvex::sim::pf {

// pf as the system leaves it at start: "/etc/pf.conf" loaded (with the com.apple anchors it
// loads), every other anchor empty, no enable reference, no state, disabled. The system root
// must already be set to ROOT. Returns why it could not be done.
[[nodiscard]] Expected<void> resetToBootState(const std::string& root);

}  // namespace ulvex::sim::pf
