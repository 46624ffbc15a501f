// The simulated powerline adapter without a wire: what it answers to each request, read back with
// the helper's own parser, its faults, and its configuration.
#include <gtest/gtest.h>

#include "powerline/Adapter.h"

namespace ulvex::sim::plc {
namespace {

namespace H = powerline::HomePlugAV;

const H::MAC host = {0x02, 0, 0, 0, 0, 0x01};
const H::MAC self = {0x02, 0, 0, 0, 0, 0x20};
const H::MAC stranger = {0x02, 0, 0, 0, 0, 0x77};
const std::string hostText = "02:00:00:00:00:01";
const std::string selfText = "02:00:00:00:00:20";

const char* configText = R"({
  "mac": "02:00:00:00:00:20", "local": true, "deviceID": 32,
  "version": "MAC-PL7500-2.10.0.32-00-CS", "manufacturer": "Adapter A",
  "ethernet": {"speedCode": 2, "duplexCode": 1, "mdi": 1, "flowControl": 0},
  "networks": [{"networkID": "0123456789abcd", "shortNetworkID": 5, "tei": 1, "role": 2,
                "ccoMAC": "02:00:00:00:00:20", "ccoTEI": 1,
                "stations": [{"mac": "02:00:00:00:00:10", "tei": 2,
                              "bridgedMAC": "02:00:00:00:00:b0", "txMbps": 600, "rxMbps": 40}]}]
})";

AdapterConfig config(const std::string& replies = "{}") {
    std::string text = configText;
    text.insert(text.rfind('}'), R"(, "replies": )" + replies);
    auto parsed = parseConfig(text);
    if (!parsed) ADD_FAILURE() << parsed.error().message;
    return parsed.value();
}

// An MMV 0 discover-list request, as older clients send it.
H::Bytes discoverListV0() {
    H::Bytes f = H::discoverListRequest(host);
    f[14] = 0x00;
    f.erase(f.begin() + 17, f.begin() + 19);
    f.resize(60, 0);
    return f;
}

Outcome answer(Adapter& adapter, const H::Bytes& frame) {
    auto request = readRequest(frame);
    if (!request) {
        ADD_FAILURE() << "not read as a request";
        return {};
    }
    return adapter.answer(*request);
}

TEST(PlcAdapter, AnswersReadBackAsConfigured) {
    const H::NetworkInfo network{"0123456789abcd", 5, 1, 2, selfText, 1};
    struct Case {
        const char* name;
        H::Bytes request;
        H::Message expected;
    };
    const Case cases[] = {
        {"discover list mmv1", H::discoverListRequest(host),
         H::DiscoverListConfirm{selfText, {{"02:00:00:00:00:10", 2, true, 5}}}},
        {"discover list mmv0", discoverListV0(),
         H::DiscoverListConfirm{selfText, {{"02:00:00:00:00:10", 2, true, 5}}}},
        {"network info mmv1", H::networkInfoRequest(host, H::localManagementMAC, 1),
         H::NetworkInfoConfirm{
             selfText, 1, {network}, {{"02:00:00:00:00:10", 2, "02:00:00:00:00:b0", 600, 40}}}},
        // The older layout has one-byte rates.
        {"network info mmv0", H::networkInfoRequest(host, H::localManagementMAC, 0),
         H::NetworkInfoConfirm{
             selfText, 0, {network}, {{"02:00:00:00:00:10", 2, "02:00:00:00:00:b0", 255, 40}}}},
        {"software version", H::softwareVersionRequest(host, self),
         H::SoftwareVersionConfirm{selfText, 32, "MAC-PL7500-2.10.0.32-00-CS"}},
        {"manufacturer", H::manufacturerStringRequest(host, H::broadcastMAC),
         H::ManufacturerStringConfirm{selfText, "Adapter A"}},
        {"port settings", H::ethernetSettingsRequest(host, self),
         H::EthernetSettingsConfirm{selfText, 2, 1, 1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Adapter adapter(config());
        auto outcome = answer(adapter, c.request);
        ASSERT_EQ(outcome.answers.size(), 1u);
        const auto& frame = outcome.answers[0].frame;
        EXPECT_EQ(H::macString(std::span(frame).first(6)), hostText);
        EXPECT_EQ(frame[14], c.request[14]) << "answered in the request's version";
        EXPECT_EQ(H::parse(frame), c.expected);
    }
}

TEST(PlcAdapter, AnswersOnlyWhatIsAddressedToIt) {
    struct Case {
        const char* name;
        bool local;
        H::MAC destination;
        bool addressed;
    };
    const Case cases[] = {
        {"its own address", false, self, true},
        {"broadcast", false, H::broadcastMAC, true},
        {"the local management address, as the local adapter", true, H::localManagementMAC, true},
        {"the local management address, as a remote adapter", false, H::localManagementMAC, false},
        {"another adapter", true, stranger, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AdapterConfig conf = config();
        conf.local = c.local;
        Adapter adapter(conf);
        auto outcome = answer(adapter, H::softwareVersionRequest(host, c.destination));
        EXPECT_EQ(outcome.addressed, c.addressed);
        EXPECT_EQ(outcome.answers.size(), c.addressed ? 1u : 0u);
    }
}

TEST(PlcAdapter, Faults) {
    struct Case {
        const char* replies;
        std::function<void(const Outcome&)> check;
    };
    const Case cases[] = {
        {R"({"softwareVersion": {"silent": true}})",
         [](const Outcome& o) {
             EXPECT_TRUE(o.silent);
             EXPECT_TRUE(o.answers.empty());
         }},
        {R"({"softwareVersion": {"status": 1}})",
         [](const Outcome& o) {
             EXPECT_EQ(o.answers[0].frame[20], 1);
             EXPECT_FALSE(H::parse(o.answers[0].frame)) << "a refusal is no confirmation";
         }},
        {R"({"softwareVersion": {"truncateTo": 30}})",
         [](const Outcome& o) { EXPECT_EQ(o.answers[0].frame.size(), 30u); }},
        {R"({"softwareVersion": {"destination": "02:00:00:00:00:77"}})",
         [](const Outcome& o) {
             EXPECT_EQ(H::macString(std::span(o.answers[0].frame).first(6)), "02:00:00:00:00:77");
         }},
        {R"({"softwareVersion": {"oui": "00:1f:84"}})",
         [](const Outcome& o) {
             EXPECT_EQ(H::Bytes(o.answers[0].frame.begin() + 17, o.answers[0].frame.begin() + 20),
                       (H::Bytes{0x00, 0x1F, 0x84}));
         }},
        {R"({"softwareVersion": {"etherType": 34786}})",
         [](const Outcome& o) {
             EXPECT_EQ(o.answers[0].frame[12], 0x87);
             EXPECT_EQ(o.answers[0].frame[13], 0xE2);
         }},
        {R"({"softwareVersion": {"repeat": 2, "delayMillis": 25}})",
         [](const Outcome& o) {
             ASSERT_EQ(o.answers.size(), 2u);
             EXPECT_EQ(o.answers[1].delay, std::chrono::milliseconds(25));
         }},
        {R"({"manufacturerString": {"silent": true}})",
         [](const Outcome& o) { EXPECT_TRUE(H::parse(o.answers.at(0).frame)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.replies);
        Adapter adapter(config(c.replies));
        c.check(answer(adapter, H::softwareVersionRequest(host, self)));
    }
}

TEST(PlcAdapter, APortSettingsWriteChangesWhatItReports) {
    Adapter adapter(config());
    H::Bytes write = H::ethernetSettingsRequest(host, self);
    // Control 1 (write), auto-negotiation, advertised capabilities, speed, duplex, flow control.
    const std::uint8_t fields[] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x01};
    std::copy(std::begin(fields), std::end(fields), write.begin() + 20);
    EXPECT_EQ(H::parse(answer(adapter, write).answers.at(0).frame),
              H::Message(H::EthernetSettingsConfirm{selfText, 0, 0, 1, 1}));
    EXPECT_EQ(H::parse(answer(adapter, H::ethernetSettingsRequest(host, self)).answers.at(0).frame),
              H::Message(H::EthernetSettingsConfirm{selfText, 0, 0, 1, 1}));
}

TEST(PlcAdapter, RequestsAreReadOnlyWhenTheyAreRequests) {
    H::Bytes otherVendor = H::softwareVersionRequest(host, self);
    otherVendor[17] = 0x00;
    otherVendor[18] = 0x1F;
    otherVendor[19] = 0x84;
    H::Bytes confirmation = H::softwareVersionRequest(host, self);
    confirmation[15] = 0x01;
    H::Bytes mmv1 = H::networkInfoRequest(host, self, 1);
    EXPECT_FALSE(readRequest(otherVendor));
    EXPECT_FALSE(readRequest(confirmation));
    EXPECT_FALSE(readRequest(H::Bytes(mmv1.begin(), mmv1.begin() + 18)));
    ASSERT_TRUE(readRequest(mmv1));
    EXPECT_EQ(readRequest(mmv1)->label, "VS_NW_INFO.REQ mmv1");
}

TEST(PlcAdapter, ConfigurationErrorsAreNamed) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"[", "the configuration is not JSON"},
        {"{}", "configuration: mac is missing"},
        {R"({"mac": "02:00:00:00:00"})", "configuration: mac must be a MAC address"},
        {R"({"mac": "02:00:00:00:00:01", "locl": true})", "configuration: unknown key locl"},
        {R"({"mac": "02:00:00:00:00:01", "networks": [{"networkID": "12"}]})",
         "configuration.networks[0]: networkID must be 14 hexadecimal digits"},
        {R"({"mac": "02:00:00:00:00:01", "replies": {"softwareVersion": {"status": 300}}})",
         "replies.softwareVersion: status must be an integer from 0 to 255"},
        {R"({"mac": "02:00:00:00:00:01", "replies": {"sw": {}}})", "replies: unknown key sw"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parseConfig(c.text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().message.rfind(c.message, 0), 0u) << parsed.error().message;
    }
}

}  // namespace
}  // namespace ulvex::sim::plc
