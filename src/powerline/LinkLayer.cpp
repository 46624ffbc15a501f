// The raw link-layer channel of the powerline probe: the interface's own address, a free BPF
// device, its set-up as a HomePlug AV channel on one interface, writes and the record walk.
#include <cerrno>
#include <cstring>

#include "powerline/PowerlineProbe.h"
#include "service/StaticLog.h"

namespace ulvex::powerline::PowerlineProbe {
namespace {

namespace bpf = platform::bpf;

constexpr int deviceCount = 256;

// Accepts HomePlug AV frames (EtherType 0x88E1) whole and drops everything else.
constexpr bpf::Instruction homePlugFilter[] = {
    {0x0028, 0, 0, 12},
    {0x0015, 0, 1, HomePlugAV::etherType},
    {0x0006, 0, 0, 0xFFFFFFFF},
    {0x0006, 0, 0, 0},
};

template <typename T>
T readNative(std::span<const std::uint8_t> buffer, std::size_t offset) {
    T value;
    std::memcpy(&value, buffer.data() + offset, sizeof value);
    return value;
}

}  // namespace

const platform::log::Logger& log() {
    static const platform::log::Logger logger = service::makeLogger("PowerlineProbe");
    return logger;
}

std::optional<std::string> linkAddress(std::string_view interface, System& system) {
    auto entries = system.interfaceAddresses();
    if (!entries) return std::nullopt;
    for (const auto& entry : *entries) {
        if (entry.name != interface || !entry.address) continue;
        const auto& address = *entry.address;
        if (address.size() < 8 || address[1] != bpf::familyLink || address[6] != 6) continue;
        std::size_t start = 8 + std::size_t{address[5]};
        if (start + 6 > address.size()) continue;
        return HomePlugAV::macString(std::span(address).subspan(start, 6));
    }
    return std::nullopt;
}

int openBPF(System& system) {
    for (int number = 0; number < deviceCount; ++number) {
        auto opened = system.open("/dev/bpf" + std::to_string(number));
        if (!opened.failed()) return static_cast<int>(opened.value);
        if (opened.error != EBUSY) return -1;
    }
    return -1;
}

Expected<std::uint32_t, ProbeFailure> setUpChannel(int descriptor, std::string_view interface,
                                                   System& system) {
    auto closedWith = [&](std::string text) -> Expected<std::uint32_t, ProbeFailure> {
        system.close(descriptor);
        return failWith(ProbeFailure{std::move(text)});
    };
    auto closedWithError = [&](std::string step, int error) {
        return closedWith(std::move(step) + bpf::errorText(error));
    };

    std::uint32_t bufferLength = requestedBufferLength;
    if (auto r = system.ioctl(descriptor, bpf::BIOCSBLEN, &bufferLength); r.failed())
        return closedWithError("BIOCSBLEN: ", r.error);

    bpf::InterfaceRequest request{};
    if (interface.size() + 1 > sizeof request.name) return closedWith("interface name too long");
    std::memcpy(request.name, interface.data(), interface.size());
    if (auto r = system.ioctl(descriptor, bpf::BIOCSETIF, &request); r.failed())
        return closedWithError("BIOCSETIF " + std::string(interface) + ": ", r.error);

    std::uint32_t on = 1;
    if (auto r = system.ioctl(descriptor, bpf::BIOCIMMEDIATE, &on); r.failed())
        return closedWithError("BIOCIMMEDIATE: ", r.error);
    on = 1;
    if (auto r = system.ioctl(descriptor, bpf::BIOCSHDRCMPLT, &on); r.failed())
        return closedWithError("BIOCSHDRCMPLT: ", r.error);

    bpf::TimeValue timeout{0, static_cast<std::int32_t>(readTimeoutMicros)};
    if (auto r = system.ioctl(descriptor, bpf::BIOCSRTIMEOUT, &timeout); r.failed())
        return closedWithError("BIOCSRTIMEOUT: ", r.error);

    bpf::Program program{static_cast<std::uint32_t>(std::size(homePlugFilter)), homePlugFilter};
    if (auto r = system.ioctl(descriptor, bpf::BIOCSETF, &program); r.failed())
        return closedWithError("BIOCSETF: ", r.error);

    return bufferLength;
}

std::optional<ProbeFailure> send(const std::vector<LabelledFrame>& frames, int descriptor,
                                 Notes& notes, System& system) {
    bool anyWritten = false;
    for (const auto& [label, frame] : frames) {
        auto written = system.write(descriptor, frame);
        if (!written.failed() && static_cast<std::size_t>(written.value) == frame.size()) {
            anyWritten = true;
            continue;
        }
        // A device writes a frame whole or not at all; a short count is an I/O error.
        std::string err = bpf::errorText(written.failed() ? written.error : EIO);
        notes.push_back(
            platform::log::Line::error("write %{public}s failed: %{public}s", label, err)
                .boundTo(log()));
        if (!anyWritten) return ProbeFailure{"write " + label + ": " + err};
    }
    return std::nullopt;
}

std::vector<HomePlugAV::Bytes> records(std::span<const std::uint8_t> buffer, std::size_t length) {
    std::vector<HomePlugAV::Bytes> frames;
    length = std::min(length, buffer.size());
    std::size_t offset = 0;
    while (offset + 20 <= length) {
        std::size_t headerLength = readNative<std::uint16_t>(buffer, offset + 16);
        if (headerLength == 0) break;
        std::size_t captureLength = readNative<std::uint32_t>(buffer, offset + 8);
        if (headerLength + captureLength > length - offset) break;
        auto start = buffer.begin() + static_cast<std::ptrdiff_t>(offset + headerLength);
        frames.emplace_back(start, start + static_cast<std::ptrdiff_t>(captureLength));
        offset += (headerLength + captureLength + 3) & ~std::size_t{3};
    }
    return frames;
}

}  // namespace ulvex::powerline::PowerlineProbe
