#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/bpf.h"
#include "platform/expected.h"
#include "platform/log.h"
#include "platform/log_line.h"
#include "powerline/HomePlugAV.h"
#include "powerline/PowerlineTopologyReading.h"

// One snapshot of the HomePlug AV network behind an Ethernet interface, taken over a raw
// link-layer channel: the channel itself (a BPF device that delivers only HomePlug AV frames on
// one interface) and the probe that asks the adapters and collects their answers.
namespace ulvex::powerline::PowerlineProbe {

using platform::bpf::System;

// Why a probe gave no reading; `description` is the message shown to the client.
struct ProbeFailure {
    std::string description;

    bool operator==(const ProbeFailure&) const = default;
};

// The label names the frame in log lines and failure texts.
struct LabelledFrame {
    std::string label;
    HomePlugAV::Bytes frame;
};

using ProbeResult = Expected<powerline::PowerlineTopologyReading, ProbeFailure>;

// Category "PowerlineProbe" of the helper's subsystem.
const platform::log::Logger& log();

// What the probe noted for the log on its way, in order, each line bound to log(). The probe
// writes none of them: the caller that ends the request does.
using Notes = std::vector<platform::log::Line>;

// A probe's result and its notes, which it has on success and on failure alike.
struct [[nodiscard]] ProbeReport {
    ProbeResult result;
    Notes notes;
};

// The interface's MAC address (macString form) from its first link-layer entry with a 6-byte
// address; absent when it has none.
std::optional<std::string> linkAddress(std::string_view interface,
                                       System& system = platform::bpf::machine());

// The first free device of /dev/bpf0 to /dev/bpf255; -1 when a device fails for another reason
// than being busy, or all are busy.
[[nodiscard]] int openBPF(System& system = platform::bpf::machine());

inline constexpr std::uint32_t requestedBufferLength = 65536;
inline constexpr std::int64_t readTimeoutMicros = 100000;

// Configures an open device as a channel on the interface: buffer length, binding, immediate
// mode, complete headers, the read timeout and the HomePlug AV filter. Returns the buffer length
// the kernel confirmed, or the failure after closing the descriptor.
[[nodiscard]] Expected<std::uint32_t, ProbeFailure> setUpChannel(
    int descriptor, std::string_view interface, System& system = platform::bpf::machine());

// Writes each frame with one write. Only a failure of the first write fails the list; a later
// one is skipped. Every failed write adds its line to `notes`.
[[nodiscard]] std::optional<ProbeFailure> send(const std::vector<LabelledFrame>& frames,
                                               int descriptor, Notes& notes,
                                               System& system = platform::bpf::machine());

// The frames of the records a read of `length` bytes laid into the buffer, in buffer order; a
// malformed tail is dropped.
std::vector<HomePlugAV::Bytes> records(std::span<const std::uint8_t> buffer, std::size_t length);

// The adapters to describe: the local management address first, then up to 7 station MACs in
// text order.
std::vector<HomePlugAV::MAC> deviceTargets(const powerline::PowerlineTopologyReading& reading);

// Broadcasts a discover-list request, asks the local adapter for its network information (both
// message versions), listens `listenMillis`, and when anybody answered asks up to eight adapters
// for their details and listens 600 ms more. Notes a failed write or read, and the summary of a
// reading.
ProbeReport probe(std::string_view interface, std::int64_t listenMillis,
                  System& system = platform::bpf::machine());

inline constexpr std::int64_t describeListenMillis = 600;
inline constexpr std::size_t maximumDeviceTargets = 8;

}  // namespace ulvex::powerline::PowerlineProbe
