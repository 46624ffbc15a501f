// The powerline topology as a Graphviz graph: every station once, the rates where the host's
// adapter reports them, and what the adapters say never breaking out of its quotes.
#include <gtest/gtest.h>

#include "PowerlineDot.h"

namespace ulvex::client {
namespace {

using nlohmann::json;

TEST(PowerlineDot, StationsOnceRatesWhereReportedAndAdapterTextEscaped) {
    const json reading = json::parse(R"({
      "interface": "en5", "ownMAC": "02:00:00:00:00:01", "format": 1, "listenedMillis": 1600,
      "networkInfo": {"mmv": 1, "source": "02:00:00:00:00:20",
        "networks": [{"ccoMAC": "02:00:00:00:00:10", "ccoTEI": 2, "networkID": "0123456789abcd",
                      "role": 0, "shortNetworkID": 5, "tei": 1}],
        "stations": [{"mac": "02:00:00:00:00:10", "tei": 2, "bridgedMAC": "02:00:00:00:00:b0",
                      "txMbps": 600, "rxMbps": 550}]},
      "discoverLists": [
        {"source": "02:00:00:00:00:20", "stations": [
          {"mac": "02:00:00:00:00:10", "tei": 2, "sameNetwork": true, "shortNetworkID": 5},
          {"mac": "02:00:00:00:00:30", "tei": 3, "sameNetwork": false, "shortNetworkID": 7}]}],
      "deviceInfo": {"02:00:00:00:00:20": {"manufacturerString":
        {"source": "02:00:00:00:00:20", "text": "Evil\"];\n\"x\" [label=\"\\"}}}
    })");
    const std::string dot = powerlineDot(reading);

    const char* expected[] = {
        "  \"02:00:00:00:00:20\" [shape=box, label=\"02:00:00:00:00:20\\nEvil\\\"]; "
        "\\\"x\\\" [label=\\\"\\\\\"];\n",
        "  \"02:00:00:00:00:10\" [shape=ellipse, style=bold, penwidth=2, "
        "label=\"02:00:00:00:00:10\\ncoordinator\"];\n",
        "  \"02:00:00:00:00:01\" -- \"02:00:00:00:00:20\" [label=\"Ethernet\\n(",
        "  \"02:00:00:00:00:20\" -- \"02:00:00:00:00:10\" "
        "[label=\"TX 600 Mbit/s\\nRX 550 Mbit/s\\n(as 02:00:00:00:00:20 reports)\"];\n",
        "  edge [fontname=\"Helvetica\"];\n",
        "  \"02:00:00:00:00:20\" -- \"02:00:00:00:00:30\" [style=dashed];\n",
    };
    for (const char* line : expected)
        EXPECT_NE(dot.find(line), std::string::npos) << line << "\nin:\n" << dot;
    EXPECT_EQ(dot.find("\"02:00:00:00:00:20\" -- \"02:00:00:00:00:10\" [style=dashed]"),
              std::string::npos)
        << "a station with rates is drawn once";
    EXPECT_TRUE(dot.starts_with("graph powerline {\n"));
    EXPECT_TRUE(dot.ends_with("}\n"));
}

}  // namespace
}  // namespace ulvex::client
