#include "LANIsolationText.h"

namespace ulvex::ctl {

std::string lanIsolationText(const Called& lan) {
    if (!lan.replied()) return "not known — no reply";
    const Reply values = lan.reply();
    if (auto error = values.text("error"))
        return error->find("UNKNOWN") != std::string::npos ? *error : "UNKNOWN — " + *error;
    const std::string where = values.text("interface").value_or("?") + ", subnet " +
                              values.text("subnetV4").value_or("?") + ", gateway " +
                              values.text("gatewayV4").value_or("?");
    if (values.flag("isolated")) return "on — " + where;
    if (values.flag("suspended"))
        return "suspended while the blackout stands (put back at the lift) — " + where;
    return "off";
}

bool lanIsolationUnknown(const Called& lan) {
    return !lan.replied() || lan.reply().text("error").has_value();
}

}  // namespace ulvex::ctl
