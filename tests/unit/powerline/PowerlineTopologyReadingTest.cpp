#include "powerline/PowerlineTopologyReading.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace ulvex {
namespace {

namespace H = powerline::HomePlugAV;
using powerline::PowerlineDeviceInfo;
using powerline::PowerlineTopologyReading;

std::string encoded(const PowerlineTopologyReading& reading) {
    const auto result = reading.encodedJSON();
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    if (!result) return {};
    return std::string(result->begin(), result->end());
}

Expected<PowerlineTopologyReading> decode(std::string_view json) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(json.data());
    return PowerlineTopologyReading::decoded(std::span(bytes, json.size()));
}

PowerlineTopologyReading emptyReading() {
    return {"en5", "02:00:00:00:00:01", std::nullopt, {}, 1500, std::nullopt};
}

PowerlineTopologyReading fullReading() {
    H::NetworkInfoConfirm networkInfo{"00:b0:52:00:00:01",
                                      1,
                                      {{"11223344556677", 3, 5, 1, "00:b0:52:00:00:09", 1}},
                                      {{"00:b0:52:00:00:0a", 3, "de:ad:be:ef:00:01", 513, 300}}};
    std::vector<H::DiscoverListConfirm> lists = {
        {"00:b0:52:00:00:01",
         {{"00:b0:52:00:00:0a", 3, false, 3}, {"00:b0:52:00:00:0b", 4, true, 3}}},
        {"00:b0:52:00:00:0a", {}}};
    std::map<std::string, PowerlineDeviceInfo> devices;
    devices["00:b0:52:00:00:0a"].manufacturerString =
        H::ManufacturerStringConfirm{"00:b0:52:00:00:0a", "Acme/PLC 1000"};
    PowerlineDeviceInfo& first = devices["00:b0:52:00:00:01"];
    first.softwareVersion = H::SoftwareVersionConfirm{"00:b0:52:00:00:01", 32, "MAC-X1-2.0.1-07"};
    first.ethernetSettings = H::EthernetSettingsConfirm{"00:b0:52:00:00:01", 2, 1, 0, 1};
    return {"en5", "02:00:00:00:00:01", networkInfo, lists, 2100, devices};
}

TEST(PowerlineTopologyReading, ReadingWithoutAnswersHasOnlyTheFixedKeys) {
    EXPECT_EQ(encoded(emptyReading()),
              R"({"discoverLists":[],"format":1,"interface":"en5","listenedMillis":1500,)"
              R"("ownMAC":"02:00:00:00:00:01"})");
}

TEST(PowerlineTopologyReading, FullReadingByteForByte) {
    // Devices in ascending MAC order; a device that only answered one request has one key; a
    // station outside the network is written with "sameNetwork" false.
    const std::string expected =
        R"({"deviceInfo":{)"
        R"("00:b0:52:00:00:01":{)"
        R"("ethernetSettings":{"duplexCode":1,"flowControl":1,"mdi":0,)"
        R"("source":"00:b0:52:00:00:01","speedCode":2},)"
        R"("softwareVersion":{"deviceID":32,"source":"00:b0:52:00:00:01",)"
        R"("version":"MAC-X1-2.0.1-07"}},)"
        R"("00:b0:52:00:00:0a":{"manufacturerString":{"source":"00:b0:52:00:00:0a",)"
        R"("text":"Acme/PLC 1000"}}},)"
        R"("discoverLists":[{"source":"00:b0:52:00:00:01","stations":[)"
        R"({"mac":"00:b0:52:00:00:0a","sameNetwork":false,"shortNetworkID":3,"tei":3},)"
        R"({"mac":"00:b0:52:00:00:0b","sameNetwork":true,"shortNetworkID":3,"tei":4}]},)"
        R"({"source":"00:b0:52:00:00:0a","stations":[]}],)"
        R"("format":1,"interface":"en5","listenedMillis":2100,)"
        R"("networkInfo":{"mmv":1,"networks":[{"ccoMAC":"00:b0:52:00:00:09","ccoTEI":1,)"
        R"("networkID":"11223344556677","role":1,"shortNetworkID":3,"tei":5}],)"
        R"("source":"00:b0:52:00:00:01","stations":[{"bridgedMAC":"de:ad:be:ef:00:01",)"
        R"("mac":"00:b0:52:00:00:0a","rxMbps":300,"tei":3,"txMbps":513}]},)"
        R"("ownMAC":"02:00:00:00:00:01"})";
    EXPECT_EQ(encoded(fullReading()), expected);
}

TEST(PowerlineTopologyReading, EncodeDecodeRoundTrips) {
    PowerlineTopologyReading noDevices = fullReading();
    noDevices.deviceInfo = std::map<std::string, PowerlineDeviceInfo>{};
    for (const auto& reading : {emptyReading(), fullReading(), noDevices}) {
        const auto back = decode(encoded(reading));
        ASSERT_TRUE(back) << (back ? "" : back.error().message);
        EXPECT_EQ(*back, reading);
    }
    EXPECT_EQ(encoded(noDevices).rfind(R"({"deviceInfo":{},)", 0), 0u);
}

TEST(PowerlineTopologyReading, DecodingAcceptsWhatOtherEncodersWrite) {
    // Absent optionals, explicit nulls for them, escaped slashes, spacing and a whole number
    // written with a fraction all read as the same reading.
    const auto plain =
        decode(R"({"format":1,"interface":"en5","ownMAC":"02:00:00:00:00:01","discoverLists":[],)"
               R"("listenedMillis":1500})");
    ASSERT_TRUE(plain) << (plain ? "" : plain.error().message);
    EXPECT_EQ(*plain, emptyReading());
    EXPECT_FALSE(plain->networkInfo);
    EXPECT_FALSE(plain->deviceInfo);

    const auto lenient = decode(
        "{ \"format\" : 1.0, \"interface\":\"en5\", \"ownMAC\":\"02:00:00:00:00:01\",\n"
        "  \"discoverLists\":[], \"listenedMillis\":1500, \"networkInfo\":null,"
        " \"deviceInfo\":null, \"unknown\":[1,2] }");
    ASSERT_TRUE(lenient) << (lenient ? "" : lenient.error().message);
    EXPECT_EQ(*lenient, emptyReading());

    const auto slash =
        decode(R"({"format":1,"interface":"en5","ownMAC":"02:00:00:00:00:01","discoverLists":[],)"
               R"("listenedMillis":0,"deviceInfo":{"a":{"manufacturerString":)"
               R"({"source":"a","text":"Acme\/PLC"}}}})");
    ASSERT_TRUE(slash) << (slash ? "" : slash.error().message);
    EXPECT_EQ(slash->deviceInfo->at("a").manufacturerString->text, "Acme/PLC");
}

TEST(PowerlineTopologyReading, DecodingRefusesMissingKeysWrongTypesAndMalformedInput) {
    const std::string good = encoded(fullReading());
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    };
    const struct {
        const char* name;
        std::string json;
    } cases[] = {
        {"no ownMAC", replaced(R"(,"ownMAC":"02:00:00:00:00:01")", "")},
        {"no format", replaced(R"("format":1,)", "")},
        {"no stations in a discover list", replaced(R"(,"stations":[]}])", "}]")},
        {"station without tei",
         replaced(R"(,"shortNetworkID":3,"tei":4})", R"(,"shortNetworkID":3})")},
        {"tei as text", replaced(R"("tei":4)", R"("tei":"4")")},
        {"sameNetwork as number", replaced(R"("sameNetwork":true)", R"("sameNetwork":1)")},
        {"fractional rate", replaced(R"("rxMbps":300)", R"("rxMbps":300.5)")},
        {"rate beyond 64 bits", replaced(R"("rxMbps":300)", R"("rxMbps":9223372036854775808)")},
        {"null interface", replaced(R"("interface":"en5")", R"("interface":null)")},
        {"networkInfo as list",
         replaced(R"("networkInfo":{"mmv":1,)", R"("networkInfo":[{"mmv":1,)")},
        {"device info not an object",
         replaced(R"({"manufacturerString":)", R"([{"manufacturerString":)")},
        {"software version without version", replaced(R"(,"version":"MAC-X1-2.0.1-07")", "")},
        {"truncated", good.substr(0, good.size() - 1)},
        {"not JSON", "format=1"},
        {"top level list", "[]"},
        {"empty", ""},
        {"bad UTF-8", replaced("en5", "en\xFF")},
    };
    for (const auto& c : cases) {
        const auto result = decode(c.json);
        EXPECT_FALSE(result) << c.name;
        if (!result) {
            EXPECT_FALSE(result.error().message.empty()) << c.name;
        }
    }
}

TEST(PowerlineTopologyReading, TextsThatAreNotUTF8FailToEncode) {
    PowerlineTopologyReading reading = emptyReading();
    reading.interface = "en\xFF";
    const auto result = reading.encodedJSON();
    EXPECT_FALSE(result);
    if (!result) {
        EXPECT_FALSE(result.error().message.empty());
    }
}

TEST(PowerlineTopologyReading, StationMACsAreEveryHeardStationOnceSorted) {
    // Coordinator and bridged addresses are not stations of the powerline network.
    EXPECT_EQ(
        fullReading().stationMACs(),
        (std::vector<std::string>{"00:b0:52:00:00:01", "00:b0:52:00:00:0a", "00:b0:52:00:00:0b"}));
    PowerlineTopologyReading onlyInfo = emptyReading();
    onlyInfo.networkInfo = fullReading().networkInfo;
    EXPECT_EQ(onlyInfo.stationMACs(),
              (std::vector<std::string>{"00:b0:52:00:00:01", "00:b0:52:00:00:0a"}));
    EXPECT_TRUE(emptyReading().stationMACs().empty());
}

TEST(PowerlineTopologyReading, DeviceInfoEmptinessAndHashing) {
    PowerlineDeviceInfo info;
    EXPECT_TRUE(info.isEmpty());
    info.ethernetSettings = H::EthernetSettingsConfirm{"a", 0, 0, 0, 0};
    EXPECT_FALSE(info.isEmpty());

    std::unordered_set<PowerlineTopologyReading> readings = {emptyReading(), fullReading(),
                                                             fullReading()};
    EXPECT_EQ(readings.size(), 2u);
    EXPECT_EQ(emptyReading().format, 1);
}

}  // namespace
}  // namespace ulvex
