#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/expected.h"

// The service stand-in's wire: frames of a 4-byte big-endian length followed by one MessagePack
// array. Both the helper and the client library speak it through this module.
namespace ulvex::platform::xpc {

using Bytes = std::vector<std::uint8_t>;

struct Value;
using List = std::vector<Value>;

// The basic object types of the wire: nil, boolean, integer, double, text, bytes, list.
struct Value {
    using Storage =
        std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes, List>;
    Storage storage;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : storage(b) {}
    Value(std::int64_t i) : storage(i) {}
    Value(int i) : storage(std::int64_t{i}) {}
    Value(double d) : storage(d) {}
    Value(std::string s) : storage(std::move(s)) {}
    Value(const char* s) : storage(std::string(s)) {}
    Value(Bytes b) : storage(std::move(b)) {}
    Value(List l) : storage(std::move(l)) {}

    bool isNil() const { return std::holds_alternative<std::monostate>(storage); }
    template <typename T>
    const T* get() const {
        return std::get_if<T>(&storage);
    }
    friend bool operator==(const Value&, const Value&) = default;
};

inline constexpr std::size_t frameHeaderBytes = 4;
// Largest frame the helper takes from a client; replies may be larger (file contents).
inline constexpr std::size_t maxClientFrameBytes = 512 * 1024;
inline constexpr std::size_t maxServiceFrameBytes = 64 * 1024 * 1024;
// Lists nest no deeper than this on the wire.
inline constexpr std::size_t maxNestingDepth = 8;
// Decoding is bounded by what a call needs, not by what the bytes could hold: a frame of nils
// would otherwise cost some forty bytes of memory for each byte received.
inline constexpr std::size_t maxListItems = 1024;
inline constexpr std::size_t maxFrameValues = 4096;

// Header and MessagePack encoding of one frame.
std::string encodeFrame(const List& items);

// The MessagePack array of one frame's payload (the bytes after the header). Anything else —
// trailing bytes, a map, an extension type, an integer beyond the signed 64-bit range, nesting
// deeper than maxNestingDepth, a list of more than maxListItems or a frame of more than
// maxFrameValues values — is refused with the reason, before memory is spent on it.
[[nodiscard]] Expected<List> decodePayload(std::string_view payload);

// Splits a byte stream into frame payloads.
class FrameReader {
  public:
    explicit FrameReader(std::size_t maxFrameBytes) : max_(maxFrameBytes) {}

    void append(std::string_view bytes) { buffer_.append(bytes); }

    struct Oversized {
        std::size_t length;
    };
    // The next whole payload, nothing yet (absent), or a frame longer than allowed.
    [[nodiscard]] std::variant<std::monostate, std::string, Oversized> next();

    bool empty() const { return buffer_.size() == consumed_; }

  private:
    std::size_t max_;
    std::string buffer_;
    std::size_t consumed_ = 0;
};

// The three messages of the protocol.
//   greeting  (service -> client): ["greeting", nonce]
//   call      (client -> service): ["call", nonce, serial, selector, [arguments...]]
//   reply     (service -> client): ["reply", serial, [reply values...]]
inline constexpr std::size_t nonceBytes = 16;

struct Greeting {
    Bytes nonce;
};
struct Call {
    Bytes nonce;
    std::int64_t serial = 0;
    std::string selector;
    List arguments;
};
struct ReplyMessage {
    std::int64_t serial = 0;
    List values;
};

std::string encodeGreeting(const Bytes& nonce);
std::string encodeCall(const Call& call);
std::string encodeReply(const ReplyMessage& reply);

[[nodiscard]] Expected<Greeting> parseGreeting(const List& items);
[[nodiscard]] Expected<Call> parseCall(List items);
[[nodiscard]] Expected<ReplyMessage> parseReply(const List& items);

// A short rendering of a value's type, for log lines ("text", "integer", ...).
std::string_view typeName(const Value& value);

}  // namespace ulvex::platform::xpc
