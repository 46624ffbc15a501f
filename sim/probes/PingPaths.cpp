#include "probes/PingPaths.h"

#include "core/State.h"

namespace ulvex::sim::net {
namespace {

using nlohmann::json;

constexpr const char* netFacility = "net";

}  // namespace

double PingPath::rttFor(std::size_t sequence) const {
    return rttMillis.empty() ? 1.0 : rttMillis[sequence % rttMillis.size()];
}

PingPath readPingPath(const std::string& root, const Network& network, const std::string& target,
                      const std::string& address) {
    PingPath path;
    path.rttMillis = network.rttMillis;
    path.mtu = network.pathMTU;
    const json record = readState(root, netFacility);
    if (!record.is_object()) return path;
    path.linkMTU = record.value("linkMTU", path.linkMTU);
    const json paths = record.value("paths", json::object());
    if (!paths.is_object()) return path;
    const json* entry = nullptr;
    for (const std::string& key : {target, address}) {
        if (paths.contains(key) && paths[key].is_object()) {
            entry = &paths[key];
            break;
        }
    }
    if (entry == nullptr) return path;
    if (entry->contains("rttMillis"))
        path.rttMillis = (*entry)["rttMillis"].get<std::vector<double>>();
    path.mtu = entry->value("mtu", path.mtu);
    path.silent = entry->value("silent", false);
    return path;
}

Expected<void> changePingPath(const std::string& root, const std::string& target,
                              const PingPathChange& change, json& entry) {
    return updateState(root, netFacility, [&](json& record) {
        if (!record.is_object()) record = json::object();
        if (!record.contains("paths") || !record["paths"].is_object())
            record["paths"] = json::object();
        json& paths = record["paths"];
        if (change.reset || !paths.contains(target) || !paths[target].is_object())
            paths[target] = json::object();
        json& path = paths[target];
        if (change.rttMillis) path["rttMillis"] = *change.rttMillis;
        if (change.mtu) path["mtu"] = *change.mtu;
        if (change.silent) path["silent"] = *change.silent;
        entry = path;
    });
}

}  // namespace ulvex::sim::net
