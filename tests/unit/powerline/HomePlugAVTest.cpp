#include "powerline/HomePlugAV.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace ulvex {
namespace {

namespace H = powerline::HomePlugAV;
using Bytes = H::Bytes;

const H::MAC host = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const H::MAC adapter = {0x00, 0xB0, 0x52, 0xAA, 0xBB, 0xCC};

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes mac(const H::MAC& m) {
    return Bytes(m.begin(), m.end());
}

Bytes prefix(const Bytes& bytes, std::size_t length) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
}

Bytes zeros(std::size_t count) {
    return Bytes(count, 0x00);
}

// Header of a confirmation sent by `adapter` to `host`.
Bytes confirmHeader(std::uint8_t mmv, std::uint16_t mmtype) {
    Bytes header = concat({mac(host),
                           mac(adapter),
                           {0x88, 0xE1, mmv, static_cast<std::uint8_t>(mmtype & 0xFF),
                            static_cast<std::uint8_t>(mmtype >> 8)}});
    if (mmv != 0) header.insert(header.end(), {0x00, 0x00});
    return header;
}

const Bytes vendorOK = {0x00, 0xB0, 0x52, 0x00};

Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

const std::string adapterText = "00:b0:52:aa:bb:cc";

TEST(HomePlugAVRequests, FramesByteForByte) {
    const Bytes header = concat({mac(adapter), mac(host), {0x88, 0xE1}});
    struct RequestCase {
        const char* label;
        Bytes frame;
        Bytes expectedPrefix;
    };
    const std::vector<RequestCase> cases = {
        {"CC_DISCOVER_LIST.REQ",
         H::discoverListRequest(host),
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x88, 0xE1, 0x01,
          0x14, 0x00, 0x00, 0x00}},
        {"VS_NW_INFO.REQ mmv0", H::networkInfoRequest(host, adapter, 0),
         concat({header, {0x00, 0x38, 0xA0, 0x00, 0xB0, 0x52}})},
        {"VS_NW_INFO.REQ mmv1", H::networkInfoRequest(host, adapter, 1),
         concat({header, {0x01, 0x38, 0xA0, 0x00, 0x00, 0x00, 0xB0, 0x52}})},
        {"VS_SW_VER.REQ", H::softwareVersionRequest(host, adapter),
         concat({header, {0x00, 0x00, 0xA0, 0x00, 0xB0, 0x52}})},
        {"VS_MFG_STRING.REQ", H::manufacturerStringRequest(host, adapter),
         concat({header, {0x00, 0x54, 0xA0, 0x00, 0xB0, 0x52}})},
        {"VS_ENET_SETTINGS.REQ", H::ethernetSettingsRequest(host, adapter),
         concat({header, {0x00, 0x6C, 0xA0, 0x00, 0xB0, 0x52, 0x00}})},
    };
    for (const auto& c : cases) {
        const Bytes expected = concat({c.expectedPrefix, zeros(60 - c.expectedPrefix.size())});
        EXPECT_EQ(c.frame, expected) << c.label;
        // A request is never taken for a confirmation.
        EXPECT_FALSE(H::parse(c.frame)) << c.label;
    }
}

// Fixtures of each confirmation, with the length up to the last byte the parser must read.
struct Fixture {
    const char* name;
    Bytes frame;
    std::size_t needed;
    H::Message expected;
};

std::vector<Fixture> fixtures() {
    std::vector<Fixture> all;

    // Discover list, MMV 1: payload at 19; two stations, then a network list that is not read.
    {
        Bytes f = concat({confirmHeader(1, 0x0015),
                          {0x02},
                          {0x00, 0xB0, 0x52, 0x00, 0x00, 0x02, 0x05, 0x03, 0xF7, 0xEE, 0xEE, 0xEE},
                          {0x00, 0xB0, 0x52, 0x00, 0x00, 0x03, 0x06, 0x02, 0x01},
                          {0xEE, 0xEE, 0xEE},
                          {0x01, 0xAB}});
        all.push_back({"discover list mmv1", f, 19 + 1 + 12 + 9,
                       H::DiscoverListConfirm{adapterText,
                                              {{"00:b0:52:00:00:02", 5, true, 7},
                                               {"00:b0:52:00:00:03", 6, false, 1}}}});
    }
    // Discover list, MMV 0: payload at 17.
    {
        Bytes f = concat({confirmHeader(0, 0x0015),
                          {0x01},
                          {0x00, 0xB0, 0x52, 0x00, 0x00, 0x04, 0xFF, 0x01, 0x0C}});
        all.push_back(
            {"discover list mmv0", f, 17 + 1 + 9,
             H::DiscoverListConfirm{adapterText, {{"00:b0:52:00:00:04", 255, true, 12}}}});
    }
    // Network information, MMV 0: one network with two stations, one-byte rates.
    {
        Bytes f = concat({confirmHeader(0, 0xA039),
                          {0x00, 0xB0, 0x52, 0x01},
                          {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77},  // network ID
                          {0x1A, 0x02, 0xFE},                          // SNID, TEI, role
                          {0x00, 0xB0, 0x52, 0x00, 0x00, 0x09, 0x01},  // CCo MAC, CCo TEI
                          {0x02},                                      // stations
                          {0x00, 0xB0, 0x52, 0x00, 0x00, 0x0A, 0x03},
                          {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01, 0x50, 0x60},
                          {0x00, 0xB0, 0x52, 0x00, 0x00, 0x0B, 0x04},
                          {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x02, 0xC8, 0xFA}});
        H::NetworkInfoConfirm expected{adapterText,
                                       0,
                                       {{"11223344556677", 10, 2, 2, "00:b0:52:00:00:09", 1}},
                                       {{"00:b0:52:00:00:0a", 3, "de:ad:be:ef:00:01", 0x50, 0x60},
                                        {"00:b0:52:00:00:0b", 4, "de:ad:be:ef:00:02", 200, 250}}};
        all.push_back({"network info mmv0", f, f.size(), expected});
    }
    // Network information, MMV 1: two networks, reserved fields, 16-bit little-endian rates.
    {
        const Bytes station1 = concat({{0x00, 0xB0, 0x52, 0x00, 0x00, 0x0A, 0x03},
                                       zeros(3),
                                       {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01},
                                       {0x01, 0x02},  // TX 513
                                       zeros(2),
                                       {0x2C, 0x01},  // RX 300
                                       zeros(2)});
        const Bytes station2 = concat({{0x00, 0xB0, 0x52, 0x00, 0x00, 0x0C, 0x07},
                                       zeros(3),
                                       {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x03},
                                       {0xE8, 0x03},  // TX 1000
                                       zeros(2),
                                       {0x0A, 0x00}});  // RX 10; its trailing reserved bytes cut
        auto network = [](std::uint8_t id, std::uint8_t stations) {
            return concat({{id, 0, 0, 0, 0, 0, 0x07},
                           zeros(2),
                           {0x03, 0x05},  // SNID, TEI
                           zeros(4),
                           {0x01},  // role
                           {0x00, 0xB0, 0x52, 0x00, 0x00, id, 0x01},
                           zeros(3),
                           {stations},
                           zeros(5)});
        };
        Bytes f = concat({confirmHeader(1, 0xA039),
                          {0x00, 0xB0, 0x52},
                          zeros(5),
                          {0x02},
                          network(0x0D, 1),
                          station1,
                          network(0x0E, 1),
                          station2});
        H::NetworkInfoConfirm expected{adapterText,
                                       1,
                                       {{"0d000000000007", 3, 5, 1, "00:b0:52:00:00:0d", 1},
                                        {"0e000000000007", 3, 5, 1, "00:b0:52:00:00:0e", 1}},
                                       {{"00:b0:52:00:00:0a", 3, "de:ad:be:ef:00:01", 513, 300},
                                        {"00:b0:52:00:00:0c", 7, "de:ad:be:ef:00:03", 1000, 10}}};
        all.push_back({"network info mmv1", f, f.size(), expected});
    }
    {
        const Bytes version = concat({text("MAC-X1-2.0.1-07"), zeros(5)});
        Bytes f = concat({confirmHeader(0, 0xA001), vendorOK, {0x21, 20}, version});
        all.push_back({"software version", f, f.size(),
                       H::SoftwareVersionConfirm{adapterText, 0x21, "MAC-X1-2.0.1-07"}});
    }
    {
        Bytes f = concat({confirmHeader(0, 0xA055), vendorOK, {9}, text("  abc  "), zeros(2)});
        all.push_back(
            {"manufacturer string", f, f.size(), H::ManufacturerStringConfirm{adapterText, "abc"}});
    }
    {
        Bytes f = concat({confirmHeader(0, 0xA06D), vendorOK, {0x02, 0x01, 0x00, 0x01}});
        all.push_back({"ethernet settings", f, f.size(),
                       H::EthernetSettingsConfirm{adapterText, 2, 1, 0, 1}});
    }
    return all;
}

TEST(HomePlugAVParse, EachConfirmationFromItsFixture) {
    for (const Fixture& fixture : fixtures()) {
        Bytes padded = fixture.frame;
        if (padded.size() < 60) padded.resize(60, 0x00);
        EXPECT_EQ(H::parse(fixture.frame), fixture.expected) << fixture.name;
        EXPECT_EQ(H::parse(padded), fixture.expected) << fixture.name << " (padded)";
    }
}

TEST(HomePlugAVParse, EveryTruncatedPrefixIsRejectedNeverCutShort) {
    for (const Fixture& fixture : fixtures()) {
        for (std::size_t length = 0; length <= fixture.frame.size(); ++length) {
            // An exact-size copy: reading past it is caught by the address sanitizer.
            const auto parsed = H::parse(prefix(fixture.frame, length));
            if (length < fixture.needed) {
                EXPECT_FALSE(parsed) << fixture.name << " cut at " << length;
            } else {
                EXPECT_EQ(parsed, fixture.expected) << fixture.name << " cut at " << length;
            }
        }
    }
}

TEST(HomePlugAVParse, ForeignMalformedAndRefusedFramesAreIgnored) {
    const Bytes discover =
        concat({confirmHeader(0, 0x0015), {0x01}, mac(adapter), {0x01, 0x01, 0x01}});
    auto with = [](Bytes frame, std::size_t offset, std::uint8_t value) {
        frame[offset] = value;
        return frame;
    };
    const Bytes version =
        concat({confirmHeader(0, 0xA001), vendorOK, {0x01, 4}, text("ab"), {0x0A, 0x00}});
    const Bytes manufacturer = concat({confirmHeader(0, 0xA055), vendorOK, {3}, {'a', 0x80, 'b'}});
    const Bytes cleanText = concat({confirmHeader(0, 0xA055), vendorOK, {3}, text("abc")});
    const Bytes networkInfo = concat({confirmHeader(0, 0xA039), {0x00, 0xB0, 0x52, 0x00}});
    const Bytes ethernet = concat({confirmHeader(0, 0xA06D), vendorOK, {0, 0, 0, 0}});
    struct Rejection {
        const char* name;
        Bytes frame;
    };
    const std::vector<Rejection> cases = {
        {"16 bytes", prefix(discover, 16)},
        {"EtherType 0x88E2", with(discover, 13, 0xE2)},
        {"MMV 1 with 18 bytes", prefix(confirmHeader(1, 0x0015), 18)},
        {"unknown type", with(discover, 15, 0x16)},
        {"network info with a wrong OUI", with(networkInfo, 19, 0x53)},
        {"vendor status 0x01", with(ethernet, 20, 0x01)},
        {"vendor OUI wrong", with(ethernet, 17, 0x01)},
        {"line feed in a text field", version},
        {"non-ASCII byte in a text field", manufacturer},
        {"text field longer than the frame", with(cleanText, 21, 4)},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(H::parse(c.frame)) << c.name;
    // The same frames, repaired, do parse: each case fails for its own reason.
    EXPECT_TRUE(H::parse(discover));
    EXPECT_TRUE(H::parse(ethernet));
    EXPECT_TRUE(H::parse(cleanText));
}

TEST(HomePlugAVParse, NetworkInfoWithoutNetworksGivesEmptyLists) {
    for (std::uint8_t mmv : {0, 1}) {
        Bytes f = concat({confirmHeader(mmv, 0xA039), {0x00, 0xB0, 0x52}});
        if (mmv != 0) f = concat({f, zeros(5)});
        f.push_back(0x00);
        EXPECT_EQ(H::parse(f), H::Message(H::NetworkInfoConfirm{adapterText, mmv, {}, {}}))
            << int(mmv);
    }
}

TEST(HomePlugAVParse, DiscoverListCutInsideItsThirdStationIsRejectedWhole) {
    Bytes f = concat({confirmHeader(0, 0x0015), {0x03}});
    for (int i = 0; i < 2; ++i)
        f = concat({f, mac(adapter), {0x01, 0x01, 0x01}, zeros(3)});
    f = concat({f, mac(adapter)});
    EXPECT_FALSE(H::parse(f));
    f.insert(f.end(), {0x01, 0x01, 0x01});
    ASSERT_TRUE(H::parse(f));
    EXPECT_EQ(std::get<H::DiscoverListConfirm>(*H::parse(f)).stations.size(), 3u);
}

TEST(HomePlugAVText, FieldRules) {
    struct TextCase {
        Bytes frame;
        std::size_t cursor;
        std::int64_t length;
        std::optional<std::string> text;
        std::size_t cursorAfter;
    };
    const std::vector<TextCase> cases = {
        {text(std::string_view("xx  abc  \0zz", 12)), 2, 10, "abc", 12},
        {concat({text("v1.0"), zeros(4)}), 0, 8, "v1.0", 8},
        {Bytes{0x00, 'a', 'b'}, 0, 3, "", 3},
        {text("abc"), 1, 0, "", 1},
        {text("   "), 0, 3, "", 3},
        {text("abc"), 0, 4, std::nullopt, 0},
        {text("abc"), 4, 0, std::nullopt, 4},
        {text("abc"), 0, -1, std::nullopt, 0},
        {Bytes{'a', 0x0A, 0x00}, 0, 3, std::nullopt, 3},
        {Bytes{'a', 0x7F}, 0, 2, std::nullopt, 2},
        {Bytes{'a', 0x00, 0x0A}, 0, 3, "a", 3},  // bytes behind the NUL are not text
    };
    for (const auto& c : cases) {
        std::size_t cursor = c.cursor;
        EXPECT_EQ(H::readText(c.frame, cursor, c.length), c.text) << c.cursor << "+" << c.length;
        if (c.text) {
            EXPECT_EQ(cursor, c.cursorAfter);
        }
    }
}

TEST(HomePlugAVText, MACTexts) {
    EXPECT_EQ(H::macString(H::localManagementMAC), "00:b0:52:00:00:01");
    EXPECT_EQ(H::macString(Bytes{0xAB}), "ab");
    EXPECT_EQ(H::macString(Bytes{}), "");
    const struct {
        const char* text;
        std::optional<H::MAC> bytes;
    } cases[] = {
        {"00-B0-52-00-00-01", H::localManagementMAC},
        {"00:b0:52:00:00:01", H::localManagementMAC},
        {"ff:FF:ff:FF:ff:FF", H::broadcastMAC},
        {"0:b0:52:00:00:01", std::nullopt},
        {"00:b0:52:00:00", std::nullopt},
        {"00:b0:52:00:00:01:02", std::nullopt},
        {"00:b0:52:00:00:0g", std::nullopt},
        {"00:b0:52:00:00:+1", std::nullopt},
        {"00:b0:52:00:00:001", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(H::macBytes(c.text), c.bytes) << c.text;
}

TEST(HomePlugAVRecords, DerivedValues) {
    const struct {
        const char* version;
        std::optional<std::string> chip, firmware;
    } versions[] = {
        {"MAC-X1-2.0.1-07", "X1", "2.0.1"},
        {"MAC--X1--2.0.1", "X1", "2.0.1"},
        {"MAC-X1", "X1", std::nullopt},
        {"MAC", std::nullopt, std::nullopt},
        {"FW-X1-2.0.1", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& v : versions) {
        const H::SoftwareVersionConfirm c{adapterText, 0, v.version};
        EXPECT_EQ(c.chip(), v.chip) << v.version;
        EXPECT_EQ(c.firmware(), v.firmware) << v.version;
    }
    const std::optional<std::int64_t> speeds[] = {10, 100, 1000, std::nullopt};
    for (std::int64_t code = 0; code < 4; ++code) {
        EXPECT_EQ((H::EthernetSettingsConfirm{adapterText, code, 0, 0, 0}.speedMbps()),
                  speeds[code]);
    }
    const std::optional<bool> duplex[] = {false, true, std::nullopt};
    for (std::int64_t code = 0; code < 3; ++code) {
        EXPECT_EQ((H::EthernetSettingsConfirm{adapterText, 0, code, 0, 0}.fullDuplex()),
                  duplex[code]);
    }
}

TEST(HomePlugAVRecords, MessagesHashByValue) {
    std::unordered_set<H::Message> seen;
    for (const Fixture& fixture : fixtures())
        seen.insert(*H::parse(fixture.frame));
    for (const Fixture& fixture : fixtures())
        seen.insert(fixture.expected);
    EXPECT_EQ(seen.size(), fixtures().size());
}

}  // namespace
}  // namespace ulvex
