// Any bytes as a BPF read buffer, and any frames laid into one. The walk never reads outside
// the bytes read, its frames fit in them, and frames laid out as the device lays them (header,
// capture, padding to 4 bytes) walk back to the same frames in the same order. Every frame goes
// on to the message parser as the probe's listener hands it on.
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "FuzzSupport.h"
#include "platform/bpf.h"
#include "powerline/HomePlugAV.h"
#include "powerline/PowerlineProbe.h"

namespace {

using ulvex::fuzz::require;
using ulvex::powerline::HomePlugAV::Bytes;
namespace bpf = ulvex::platform::bpf;

void walk(std::span<const std::uint8_t> buffer, std::size_t length) {
    std::size_t total = 0;
    for (const auto& frame : ulvex::powerline::PowerlineProbe::records(buffer, length)) {
        total += frame.size();
        if (frame.size() >= 14)
            (void)ulvex::powerline::HomePlugAV::macString(std::span(frame).first(6));
        (void)ulvex::powerline::HomePlugAV::parse(frame);
    }
    require(total <= std::min(length, buffer.size()), "the frames fit in the bytes read");
}

// The input cut into frames, each preceded by one byte of its length.
std::vector<Bytes> framesOf(std::span<const std::uint8_t> bytes) {
    std::vector<Bytes> frames;
    while (!bytes.empty()) {
        const std::size_t length = std::min<std::size_t>(bytes[0], bytes.size() - 1);
        frames.emplace_back(bytes.begin() + 1, bytes.begin() + 1 + length);
        bytes = bytes.subspan(1 + length);
    }
    return frames;
}

std::vector<std::uint8_t> laidOut(const std::vector<Bytes>& frames) {
    std::vector<std::uint8_t> buffer;
    for (const auto& frame : frames) {
        const std::size_t start = buffer.size();
        buffer.resize(start + bpf::recordHeaderLength, 0);
        const auto capture = static_cast<std::uint32_t>(frame.size());
        const auto header = static_cast<std::uint16_t>(bpf::recordHeaderLength);
        std::memcpy(buffer.data() + start + 8, &capture, sizeof capture);
        std::memcpy(buffer.data() + start + 12, &capture, sizeof capture);
        std::memcpy(buffer.data() + start + 16, &header, sizeof header);
        buffer.insert(buffer.end(), frame.begin(), frame.end());
        buffer.resize((buffer.size() + 3) & ~std::size_t{3}, 0);
    }
    return buffer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ulvex::fuzz::silenceLog();
    const std::span<const std::uint8_t> input(data, size);
    walk(input, size);
    // A byte count short of the buffer, and one past it (the walk must not believe it).
    walk(input, size / 2);
    walk(input.first(size / 2), size);

    const auto frames = framesOf(input);
    const auto buffer = laidOut(frames);
    require(ulvex::powerline::PowerlineProbe::records(buffer, buffer.size()) == frames,
            "laid-out frames walk back the same");
    return 0;
}
