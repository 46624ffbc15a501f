// Any bytes a client can send. The frame reader hands out the same payloads however the stream
// is split; a payload the decoder accepts encodes to a frame that decodes to itself again; and
// the message parsers take any decoded list, a parsed call re-encoding to the same call.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "FuzzSupport.h"
#include "platform/xpc_wire.h"

namespace {

using namespace ulvex::platform::xpc;
using ulvex::fuzz::require;

std::size_t announcedLength(const std::string& frame) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < frameHeaderBytes; ++i)
        length = (length << 8) | static_cast<std::uint8_t>(frame[i]);
    return length;
}

const List* decoded(const ulvex::Expected<List>& result) {
    return result ? &*result : nullptr;
}

void checkPayload(std::string_view payload) {
    const auto first = decodePayload(payload);
    const List* items = decoded(first);
    if (items == nullptr) {
        require(!first.error().message.empty(), "a refusal says why");
        return;
    }
    for (const auto& item : *items)
        (void)typeName(item);

    // Byte-stable rather than equal: a NaN is not equal to itself.
    const std::string frame = encodeFrame(*items);
    require(frame.size() >= frameHeaderBytes, "a frame has its header");
    require(announcedLength(frame) == frame.size() - frameHeaderBytes,
            "the header announces the payload's length");
    const auto again = decodePayload(std::string_view(frame).substr(frameHeaderBytes));
    require(decoded(again) != nullptr, "what was decoded once decodes again after encoding");
    require(encodeFrame(*decoded(again)) == frame, "a decoded payload re-encodes to itself");

    const auto parsedCall = parseCall(*items);
    if (const Call* call = parsedCall ? &*parsedCall : nullptr) {
        const std::string encoded = encodeCall(*call);
        const auto back = decodePayload(std::string_view(encoded).substr(frameHeaderBytes));
        require(decoded(back) != nullptr, "an encoded call decodes");
        const auto reparsed = parseCall(*decoded(back));
        const Call* parsed = reparsed ? &*reparsed : nullptr;
        require(parsed != nullptr && parsed->nonce == call->nonce &&
                    parsed->serial == call->serial && parsed->selector == call->selector &&
                    encodeFrame(parsed->arguments) == encodeFrame(call->arguments),
                "a parsed call survives its own encoding");
    }
    const auto parsedGreeting = parseGreeting(*items);
    if (const Greeting* greeting = parsedGreeting ? &*parsedGreeting : nullptr)
        require(greeting->nonce.size() == nonceBytes, "a greeting carries a whole nonce");
    (void)parseReply(*items);
}

using Outcome = std::variant<std::monostate, std::string, FrameReader::Oversized>;

// Every payload the reader gives out, and whether it stopped at an oversized frame.
struct Drained {
    std::vector<std::string> payloads;
    std::optional<std::size_t> oversized;
};

bool drain(FrameReader& reader, Drained& drained) {
    for (;;) {
        Outcome next = reader.next();
        if (auto* payload = std::get_if<std::string>(&next)) {
            drained.payloads.push_back(std::move(*payload));
        } else if (auto* big = std::get_if<FrameReader::Oversized>(&next)) {
            drained.oversized = big->length;
            return false;
        } else {
            return true;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = ulvex::fuzz::textOf(data, size);
    checkPayload(bytes);

    // A small bound, so the fuzzer reaches the oversized path with small inputs too.
    constexpr std::size_t bound = 256;
    FrameReader whole(bound);
    whole.append(bytes);
    Drained all;
    drain(whole, all);
    for (const auto& payload : all.payloads) {
        require(payload.size() <= bound, "no payload exceeds the bound");
        checkPayload(payload);
    }

    // The same stream in pieces whose sizes the bytes choose.
    FrameReader pieces(bound);
    Drained split;
    for (std::size_t at = 0; at < size;) {
        const std::size_t piece = std::min<std::size_t>(size - at, data[at] % 13 + 1);
        pieces.append(bytes.substr(at, piece));
        at += piece;
        if (!drain(pieces, split)) break;
    }
    require(split.payloads == all.payloads && split.oversized == all.oversized,
            "the reader's payloads do not depend on how the stream was split");
    std::size_t consumed = 0;
    for (const auto& payload : all.payloads)
        consumed += frameHeaderBytes + payload.size();
    require(whole.empty() == (consumed == size),
            "the reader is empty exactly when every byte went into a payload");
    return 0;
}
