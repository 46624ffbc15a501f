#include "platform/xpc_wire.h"

#include <cstring>
#include <limits>
#include <msgpack.hpp>
#include <string>
#include <vector>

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

// Builds the frame's values straight from the parser's events, refusing a shape the wire does
// not carry as soon as it is announced: a list's item count is checked against the limits
// before any of its items is read, so no bound is ever exceeded in memory.
class ValueBuilder {
  public:
    std::string why;

    List takeRoot() { return std::move(root_); }

    bool visit_nil() { return add(Value()); }
    bool visit_boolean(bool v) { return add(Value(v)); }
    bool visit_positive_integer(std::uint64_t v) {
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return refuse("integer out of range");
        return add(Value(static_cast<std::int64_t>(v)));
    }
    bool visit_negative_integer(std::int64_t v) { return add(Value(v)); }
    bool visit_float32(float v) { return add(Value(static_cast<double>(v))); }
    bool visit_float64(double v) { return add(Value(v)); }
    bool visit_str(const char* v, std::uint32_t size) { return add(Value(std::string(v, size))); }
    bool visit_bin(const char* v, std::uint32_t size) {
        const auto* begin = reinterpret_cast<const std::uint8_t*>(v);
        return add(Value(Bytes(begin, begin + size)));
    }
    bool visit_ext(const char*, std::uint32_t) { return refuse("extension type on the wire"); }

    bool start_array(std::uint32_t count) {
        if (open_.size() >= maxNestingDepth)
            return refuse("lists nested deeper than " + std::to_string(maxNestingDepth));
        if (count > maxListItems)
            return refuse("a list of " + std::to_string(count) + " items is over the limit");
        if (values_ + count > maxFrameValues)
            return refuse("more than " + std::to_string(maxFrameValues) + " values in a frame");
        values_ += count;
        List* list = nullptr;
        if (open_.empty()) {
            list = &root_;
        } else {
            // The parent reserved room for all its items, so this pointer stays valid.
            list = &std::get<List>(open_.back()->emplace_back(List{}).storage);
        }
        list->reserve(count);
        open_.push_back(list);
        return true;
    }
    bool start_array_item() { return true; }
    bool end_array_item() { return true; }
    bool end_array() {
        open_.pop_back();
        return true;
    }
    bool start_map(std::uint32_t) { return refuse("map on the wire"); }
    bool start_map_key() { return false; }
    bool end_map_key() { return false; }
    bool start_map_value() { return false; }
    bool end_map_value() { return false; }
    bool end_map() { return false; }
    void parse_error(std::size_t, std::size_t) {
        if (why.empty()) why = "malformed MessagePack";
    }
    void insufficient_bytes(std::size_t, std::size_t) {
        if (why.empty()) why = "malformed MessagePack: the frame ends inside a value";
    }
    bool referenced() const { return false; }
    void set_referenced(bool) {}

  private:
    bool add(Value value) {
        if (open_.empty()) return refuse("frame is not an array");
        open_.back()->push_back(std::move(value));
        return true;
    }
    bool refuse(std::string reason) {
        if (why.empty()) why = std::move(reason);
        return false;
    }

    List root_;
    std::vector<List*> open_;
    std::size_t values_ = 1;  // the frame's own array
};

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

Expected<List> decodePayload(std::string_view payload) {
    ValueBuilder builder;
    std::size_t offset = 0;
    bool parsed = false;
    try {
        parsed = msgpack::parse(payload.data(), payload.size(), offset, builder);
    } catch (const std::exception& e) {
        return fail(std::string("malformed MessagePack: ") + e.what());
    }
    if (!parsed)
        return fail(builder.why.empty() ? std::string("malformed MessagePack") : builder.why);
    if (offset != payload.size()) return fail("trailing bytes after the frame's array");
    return builder.takeRoot();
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

Expected<Greeting> parseGreeting(const List& items) {
    const auto* kind = textAt(items, 0);
    if (items.size() != 2 || kind == nullptr || *kind != "greeting") return fail("not a greeting");
    const auto* nonce = items[1].get<Bytes>();
    if (nonce == nullptr || nonce->size() != nonceBytes) return fail("greeting without a nonce");
    return Greeting{*nonce};
}

Expected<Call> parseCall(List items) {
    const auto* kind = textAt(items, 0);
    if (kind == nullptr || *kind != "call") return fail("not a call");
    if (items.size() != 5) return fail("call with " + std::to_string(items.size()) + " parts");
    const auto* nonce = items[1].get<Bytes>();
    if (nonce == nullptr) return fail("call without a nonce");
    const auto* serial = items[2].get<std::int64_t>();
    if (serial == nullptr) return fail("call without a serial number");
    const auto* selector = items[3].get<std::string>();
    if (selector == nullptr) return fail("call without a selector");
    auto* arguments = std::get_if<List>(&items[4].storage);
    if (arguments == nullptr) return fail("call without an argument list");
    return Call{*nonce, *serial, *selector, std::move(*arguments)};
}

Expected<ReplyMessage> parseReply(const List& items) {
    const auto* kind = textAt(items, 0);
    if (items.size() != 3 || kind == nullptr || *kind != "reply") return fail("not a reply");
    const auto* serial = items[1].get<std::int64_t>();
    const auto* values = items[2].get<List>();
    if (serial == nullptr || values == nullptr) return fail("malformed reply");
    return ReplyMessage{*serial, *values};
}

std::string_view typeName(const Value& value) {
    static constexpr std::string_view names[] = {"nil",  "boolean", "integer", "double",
                                                 "text", "bytes",   "list"};
    return names[value.storage.index()];
}

}  // namespace ulvex::platform::xpc
