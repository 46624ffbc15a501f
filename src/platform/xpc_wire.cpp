#include "platform/xpc_wire.h"

#include <cstring>
#include <limits>
#include <msgpack.hpp>

namespace ulvex::platform::xpc {
namespace {

class Buffer {
  public:
    Buffer() { data_.resize(frameHeaderBytes); }
    void write(const char* bytes, std::size_t length) { data_.append(bytes, length); }
    std::string finish() && {
        std::size_t length = data_.size() - frameHeaderBytes;
        for (std::size_t i = 0; i < frameHeaderBytes; ++i)
            data_[i] = static_cast<char>((length >> (8 * (frameHeaderBytes - 1 - i))) & 0xff);
        return std::move(data_);
    }

  private:
    std::string data_;
};

void pack(msgpack::packer<Buffer>& packer, Buffer& buffer, const Value& value) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                packer.pack_nil();
            } else if constexpr (std::is_same_v<T, bool>) {
                v ? packer.pack_true() : packer.pack_false();
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                packer.pack_int64(v);
            } else if constexpr (std::is_same_v<T, double>) {
                // Always a float 64: the library packs a whole double as an integer, and a
                // double reply of 5.0 must not reach the client as the integer 5.
                std::uint64_t bits = 0;
                std::memcpy(&bits, &v, sizeof bits);
                char bytes[9] = {static_cast<char>(0xcb)};
                for (int i = 0; i < 8; ++i)
                    bytes[1 + i] = static_cast<char>((bits >> (8 * (7 - i))) & 0xff);
                buffer.write(bytes, sizeof bytes);
            } else if constexpr (std::is_same_v<T, std::string>) {
                packer.pack_str(static_cast<std::uint32_t>(v.size()));
                packer.pack_str_body(v.data(), static_cast<std::uint32_t>(v.size()));
            } else if constexpr (std::is_same_v<T, Bytes>) {
                packer.pack_bin(static_cast<std::uint32_t>(v.size()));
                packer.pack_bin_body(reinterpret_cast<const char*>(v.data()),
                                     static_cast<std::uint32_t>(v.size()));
            } else {
                packer.pack_array(static_cast<std::uint32_t>(v.size()));
                for (const auto& item : v)
                    pack(packer, buffer, item);
            }
        },
        value.storage);
}

// Fills `out` (a default, nil value) from the MessagePack object; false with the reason when the
// object is not one of the wire's basic types.
bool convert(const msgpack::object& object, Value& out, std::string& why) {
    switch (object.type) {
        case msgpack::type::NIL:
            return true;
        case msgpack::type::BOOLEAN:
            out.storage.emplace<bool>(object.via.boolean);
            return true;
        case msgpack::type::POSITIVE_INTEGER:
            if (object.via.u64 >
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                why = "integer out of range";
                return false;
            }
            out.storage.emplace<std::int64_t>(static_cast<std::int64_t>(object.via.u64));
            return true;
        case msgpack::type::NEGATIVE_INTEGER:
            out.storage.emplace<std::int64_t>(object.via.i64);
            return true;
        case msgpack::type::FLOAT32:
        case msgpack::type::FLOAT64:
            out.storage.emplace<double>(object.via.f64);
            return true;
        case msgpack::type::STR:
            out.storage.emplace<std::string>(object.via.str.ptr, object.via.str.size);
            return true;
        case msgpack::type::BIN: {
            const auto* begin = reinterpret_cast<const std::uint8_t*>(object.via.bin.ptr);
            out.storage.emplace<Bytes>(begin, begin + object.via.bin.size);
            return true;
        }
        case msgpack::type::ARRAY: {
            auto& list = out.storage.emplace<List>(object.via.array.size);
            for (std::uint32_t i = 0; i < object.via.array.size; ++i)
                if (!convert(object.via.array.ptr[i], list[i], why)) return false;
            return true;
        }
        case msgpack::type::MAP:
            why = "map on the wire";
            return false;
        default:
            why = "extension type on the wire";
            return false;
    }
}

std::string encodeList(const List& items) {
    Buffer buffer;
    msgpack::packer<Buffer> packer(buffer);
    packer.pack_array(static_cast<std::uint32_t>(items.size()));
    for (const auto& item : items)
        pack(packer, buffer, item);
    return std::move(buffer).finish();
}

const std::string* textAt(const List& items, std::size_t index) {
    return index < items.size() ? items[index].get<std::string>() : nullptr;
}

}  // namespace

std::string encodeFrame(const List& items) {
    return encodeList(items);
}

std::variant<List, std::string> decodePayload(std::string_view payload) {
    std::size_t offset = 0;
    msgpack::object_handle handle;
    try {
        // Every count is bounded by the frame itself; the depth bound keeps recursion small.
        const auto count = static_cast<std::size_t>(payload.size());
        msgpack::unpack_limit limit(count, 0, count, count, 0, maxNestingDepth);
        handle = msgpack::unpack(payload.data(), payload.size(), offset, nullptr, nullptr, limit);
    } catch (const std::exception& e) {
        return std::string("malformed MessagePack: ") + e.what();
    }
    if (offset != payload.size()) return std::string("trailing bytes after the frame's array");
    const msgpack::object& object = handle.get();
    if (object.type != msgpack::type::ARRAY) return std::string("frame is not an array");
    std::string why;
    Value value;
    if (!convert(object, value, why)) return why;
    return std::move(*std::get_if<List>(&value.storage));
}

std::variant<std::monostate, std::string, FrameReader::Oversized> FrameReader::next() {
    std::size_t available = buffer_.size() - consumed_;
    if (available < frameHeaderBytes) return std::monostate{};
    std::size_t length = 0;
    for (std::size_t i = 0; i < frameHeaderBytes; ++i)
        length = (length << 8) | static_cast<std::uint8_t>(buffer_[consumed_ + i]);
    if (length > max_) return Oversized{length};
    if (available < frameHeaderBytes + length) return std::monostate{};
    std::string payload = buffer_.substr(consumed_ + frameHeaderBytes, length);
    consumed_ += frameHeaderBytes + length;
    // Drop what was consumed once it dominates the buffer.
    if (consumed_ == buffer_.size()) {
        buffer_.clear();
        consumed_ = 0;
    } else if (consumed_ > 64 * 1024 && consumed_ * 2 > buffer_.size()) {
        buffer_.erase(0, consumed_);
        consumed_ = 0;
    }
    return payload;
}

std::string encodeGreeting(const Bytes& nonce) {
    return encodeList({Value("greeting"), Value(nonce)});
}

std::string encodeCall(const Call& call) {
    return encodeList({Value("call"), Value(call.nonce), Value(call.serial), Value(call.selector),
                       Value(call.arguments)});
}

std::string encodeReply(const ReplyMessage& reply) {
    return encodeList({Value("reply"), Value(reply.serial), Value(reply.values)});
}

std::variant<Greeting, std::string> parseGreeting(const List& items) {
    const auto* kind = textAt(items, 0);
    if (items.size() != 2 || kind == nullptr || *kind != "greeting")
        return std::string("not a greeting");
    const auto* nonce = items[1].get<Bytes>();
    if (nonce == nullptr || nonce->size() != nonceBytes)
        return std::string("greeting without a nonce");
    return Greeting{*nonce};
}

std::variant<Call, std::string> parseCall(const List& items) {
    const auto* kind = textAt(items, 0);
    if (kind == nullptr || *kind != "call") return std::string("not a call");
    if (items.size() != 5)
        return std::string("call with " + std::to_string(items.size()) + " parts");
    const auto* nonce = items[1].get<Bytes>();
    if (nonce == nullptr) return std::string("call without a nonce");
    const auto* serial = items[2].get<std::int64_t>();
    if (serial == nullptr) return std::string("call without a serial number");
    const auto* selector = items[3].get<std::string>();
    if (selector == nullptr) return std::string("call without a selector");
    const auto* arguments = items[4].get<List>();
    if (arguments == nullptr) return std::string("call without an argument list");
    return Call{*nonce, *serial, *selector, *arguments};
}

std::variant<ReplyMessage, std::string> parseReply(const List& items) {
    const auto* kind = textAt(items, 0);
    if (items.size() != 3 || kind == nullptr || *kind != "reply") return std::string("not a reply");
    const auto* serial = items[1].get<std::int64_t>();
    const auto* values = items[2].get<List>();
    if (serial == nullptr || values == nullptr) return std::string("malformed reply");
    return ReplyMessage{*serial, *values};
}

std::string_view typeName(const Value& value) {
    static constexpr std::string_view names[] = {"nil",  "boolean", "integer", "double",
                                                 "text", "bytes",   "list"};
    return names[value.storage.index()];
}

}  // namespace ulvex::platform::xpc
