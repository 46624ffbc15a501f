// Any bytes off the wire: parse never reads outside the frame, and whatever it accepts survives
// the trip through the reading's JSON unchanged.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "powerline/HomePlugAV.h"
#include "powerline/PowerlineTopologyReading.h"

namespace {

using namespace ulvex;

void checkRoundTrip(const powerline::PowerlineTopologyReading& reading) {
    const auto encoded = reading.encodedJSON();
    if (!encoded) std::abort();  // parsed texts are ASCII: encoding cannot fail
    const auto decoded = powerline::PowerlineTopologyReading::decoded(*encoded);
    if (!decoded || !(*decoded == reading)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto message = powerline::HomePlugAV::parse(std::span(data, size));
    if (!message) return 0;

    powerline::PowerlineTopologyReading reading("en0", "02:00:00:00:00:01", std::nullopt, {}, 0,
                                                std::nullopt);
    powerline::PowerlineDeviceInfo info;
    std::visit(
        [&](const auto& confirm) {
            using T = std::decay_t<decltype(confirm)>;
            if constexpr (std::is_same_v<T, powerline::HomePlugAV::DiscoverListConfirm>) {
                reading.discoverLists.push_back(confirm);
            } else if constexpr (std::is_same_v<T, powerline::HomePlugAV::NetworkInfoConfirm>) {
                reading.networkInfo = confirm;
            } else if constexpr (std::is_same_v<T, powerline::HomePlugAV::SoftwareVersionConfirm>) {
                info.softwareVersion = confirm;
                (void)confirm.chip();
                (void)confirm.firmware();
            } else if constexpr (std::is_same_v<T,
                                                powerline::HomePlugAV::ManufacturerStringConfirm>) {
                info.manufacturerString = confirm;
            } else {
                info.ethernetSettings = confirm;
                (void)confirm.speedMbps();
                (void)confirm.fullDuplex();
            }
        },
        *message);
    if (!info.isEmpty()) reading.deviceInfo = {{"00:b0:52:00:00:01", info}};
    checkRoundTrip(reading);
    return 0;
}
