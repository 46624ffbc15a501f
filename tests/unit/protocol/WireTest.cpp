#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "platform/xpc_wire.h"

namespace ulvex::platform::xpc {
namespace {

std::string payloadOf(const std::string& frame) {
    return frame.substr(frameHeaderBytes);
}

TEST(Wire, EveryValueTypeSurvivesAFrame) {
    List items = {Value(),
                  Value(true),
                  Value(false),
                  Value(std::int64_t{0}),
                  Value(std::numeric_limits<std::int64_t>::min()),
                  Value(std::numeric_limits<std::int64_t>::max()),
                  Value(-0.5),
                  Value(5.0),
                  Value(-1.0),
                  Value(0.0),
                  Value(""),
                  Value("en0 \xC3\xA9"),
                  Value(Bytes{}),
                  Value(Bytes{0x00, 0xff, 0x10}),
                  Value(List{Value("a"), Value(List{Value(std::int64_t{7})})})};
    std::string frame = encodeFrame(items);
    ASSERT_GE(frame.size(), frameHeaderBytes);
    std::size_t length = (std::size_t(std::uint8_t(frame[0])) << 24) |
                         (std::size_t(std::uint8_t(frame[1])) << 16) |
                         (std::size_t(std::uint8_t(frame[2])) << 8) | std::uint8_t(frame[3]);
    EXPECT_EQ(length, frame.size() - frameHeaderBytes);
    auto decoded = decodePayload(payloadOf(frame));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(*decoded, items);
}

TEST(Wire, TextAndBytesStayDistinct) {
    auto decoded = decodePayload(payloadOf(encodeFrame({Value("ab"), Value(Bytes{'a', 'b'})})));
    const auto& list = *decoded;
    EXPECT_NE(list[0].get<std::string>(), nullptr);
    EXPECT_NE(list[1].get<Bytes>(), nullptr);
}

std::string nested(std::size_t depth) {
    std::string payload(depth, '\x91');  // fixarray of one element, depth times
    return payload + '\xc0';
}

TEST(Wire, RefusesWhatIsNotOneArrayOfBasicValues) {
    struct Case {
        const char* name;
        std::string payload;
    };
    const Case cases[] = {
        {"empty", ""},
        {"not an array", std::string("\xa1x", 2)},
        {"truncated array", std::string("\x92\xc3", 2)},
        {"trailing bytes", std::string("\x90\xc0", 2)},
        {"map", std::string("\x91\x81\xa1k\xa1v", 6)},
        {"empty map", std::string("\x91\x80", 2)},
        {"extension", std::string("\x91\xd4\x01\x00", 4)},
        {"unsigned beyond int64", std::string("\x91\xcf\x80\0\0\0\0\0\0\0", 10)},
        {"string longer than the frame", std::string("\x91\xdb\x7f\xff\xff\xff"
                                                     "abc",
                                                     9)},
        {"array count beyond the frame", std::string("\xdd\x7f\xff\xff\xff", 5)},
        {"too deep", nested(maxNestingDepth + 1)},
        {"reserved byte", std::string("\x91\xc1", 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decodePayload(c.payload);
        EXPECT_FALSE(decoded.has_value());
    }
    EXPECT_TRUE(decodePayload(nested(maxNestingDepth)).has_value());
}

std::string arrayHeader(std::uint32_t count) {
    return std::string("\xdd", 1) + char(count >> 24) + char(count >> 16) + char(count >> 8) +
           char(count);
}

// A frame's cost is bounded by the limits, not by how many one-byte values fit in it: each is
// refused when its list is announced, before its items are read.
TEST(Wire, DecodingIsBoundedPerListAndPerFrame) {
    std::string lists;
    for (int i = 0; i < 500; ++i)
        lists += arrayHeader(1000) + std::string(1000, '\xc0');
    struct Case {
        const char* name;
        std::string payload;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {"512 000 nils in one list", arrayHeader(512000) + std::string(512000, '\xc0'),
         "a list of 512000 items is over the limit"},
        {"the announcement alone", arrayHeader(512000), "a list of 512000 items is over the limit"},
        {"500 lists of 1000 nils", arrayHeader(500) + lists, "more than 4096 values in a frame"},
        {"a list at the limit", arrayHeader(maxListItems) + std::string(maxListItems, '\xc0'),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decodePayload(c.payload);
        if (c.refusal) {
            ASSERT_FALSE(decoded.has_value());
            EXPECT_EQ(decoded.error().message, *c.refusal);
        } else {
            ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
            EXPECT_EQ(decoded->size(), maxListItems);
        }
    }
}

TEST(Wire, FrameReaderReassemblesAndBoundsFrames) {
    std::string stream = encodeFrame({Value("one")}) + encodeFrame({Value("two")});
    FrameReader reader(maxClientFrameBytes);
    std::vector<std::string> payloads;
    for (char byte : stream) {
        reader.append(std::string_view(&byte, 1));
        for (auto next = reader.next(); std::holds_alternative<std::string>(next);
             next = reader.next())
            payloads.push_back(std::get<std::string>(next));
    }
    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_EQ(decodePayload(payloads[1]).value()[0], Value("two"));
    EXPECT_TRUE(reader.empty());

    FrameReader bounded(16);
    std::string header("\x00\x00\x00\x11", 4);  // 17 bytes announced
    bounded.append(header);
    auto next = bounded.next();
    ASSERT_TRUE(std::holds_alternative<FrameReader::Oversized>(next));
    EXPECT_EQ(std::get<FrameReader::Oversized>(next).length, 17u);
}

TEST(Wire, MessagesParseOnlyInTheirOwnShape) {
    Bytes nonce(nonceBytes, 7);
    auto call = parseCall(
        decodePayload(
            payloadOf(encodeCall(Call{nonce, 42, "pingWithReply:", {Value(std::int64_t{1})}})))
            .value());
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->serial, 42);
    EXPECT_EQ(call->selector, "pingWithReply:");
    EXPECT_EQ(call->nonce, nonce);

    auto greeting = parseGreeting(decodePayload(payloadOf(encodeGreeting(nonce))).value());
    EXPECT_TRUE(greeting.has_value());
    EXPECT_FALSE(parseGreeting({Value("greeting"), Value("x")}).has_value());

    const List notCalls[] = {
        {},
        {Value("reply"), Value(std::int64_t{1}), Value(List{})},
        {Value("call"), Value("nonce as text"), Value(std::int64_t{1}), Value("s"), Value(List{})},
        {Value("call"), Value(nonce), Value(1.0), Value("s"), Value(List{})},
        {Value("call"), Value(nonce), Value(std::int64_t{1}), Value(Bytes{}), Value(List{})},
        {Value("call"), Value(nonce), Value(std::int64_t{1}), Value("s"), Value()},
        {Value("call"), Value(nonce), Value(std::int64_t{1}), Value("s")},
    };
    for (const auto& items : notCalls)
        EXPECT_FALSE(parseCall(items).has_value());
}

}  // namespace
}  // namespace ulvex::platform::xpc
