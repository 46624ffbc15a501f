#include "LANIsolationText.h"

namespace ulvex::ctl {

std::string lanIsolationText(const Called& lan) {
    if (!lan.replied()) return "not known — no reply";
    const auto& values = lan.values();
    if (auto error = textAt(values, 6))
        return error->find("UNKNOWN") != std::string::npos ? *error : "UNKNOWN — " + *error;
    const std::string where = textAt(values, 2).value_or("?") + ", subnet " +
                              textAt(values, 3).value_or("?") + ", gateway " +
                              textAt(values, 4).value_or("?");
    if (flagAt(values, 0)) return "on — " + where;
    if (flagAt(values, 1))
        return "suspended while the blackout stands (put back at the lift) — " + where;
    return "off";
}

bool lanIsolationUnknown(const Called& lan) {
    return !lan.replied() || textAt(lan.values(), 6).has_value();
}

}  // namespace ulvex::ctl
