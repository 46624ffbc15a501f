#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace ulvex::client {

// A powerline topology reading (its JSON, as the helper sends it) as a Graphviz graph for
// `dot -Tpng`: the probed interface, the adapters (boxes) and their stations as nodes, the
// coordinator drawn bold, the TX/RX rates the host's adapter reports on its edges, and the
// stations only a discover list names on dashed edges.
std::string powerlineDot(const nlohmann::json& reading);

}  // namespace ulvex::client
