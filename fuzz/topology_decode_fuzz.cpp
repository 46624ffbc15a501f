// Any bytes as a topology document: decoding never throws or crashes, and whatever it accepts
// encodes and decodes back to an equal reading.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "powerline/PowerlineTopologyReading.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ulvex::powerline::PowerlineTopologyReading;
    const auto reading = PowerlineTopologyReading::decoded(std::span(data, size));
    if (!reading) return 0;
    (void)reading->stationMACs();
    const auto encoded = reading->encodedJSON();
    if (!encoded) std::abort();  // decoded texts are valid UTF-8
    const auto again = PowerlineTopologyReading::decoded(*encoded);
    if (!again || !(*again == *reading)) std::abort();
    return 0;
}
