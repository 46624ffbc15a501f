#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Berkeley Packet Filter devices ("/dev/bpf0" to "/dev/bpf255") with their ioctls, and the
// interface address list. The calls take and give what the system's own calls do (request codes,
// argument records, address bytes), so the code above reads like the system it talks to; a test
// hands in its own System instead of the machine's.
namespace ulvex::platform::bpf {

// ioctl requests, with the sizes of their argument records encoded in them.
inline constexpr unsigned long BIOCSBLEN = 0xC0044266;      // std::uint32_t, in and out
inline constexpr unsigned long BIOCSETF = 0x80104267;       // Program
inline constexpr unsigned long BIOCSETIF = 0x8020426C;      // InterfaceRequest
inline constexpr unsigned long BIOCSRTIMEOUT = 0x8010426D;  // TimeValue
inline constexpr unsigned long BIOCIMMEDIATE = 0x80044270;  // std::uint32_t
inline constexpr unsigned long BIOCSHDRCMPLT = 0x80044275;  // std::uint32_t

// One classic filter instruction.
struct Instruction {
    std::uint16_t code;
    std::uint8_t jt;
    std::uint8_t jf;
    std::uint32_t k;
};
struct Program {
    std::uint32_t length;
    const Instruction* instructions;
};
struct InterfaceRequest {
    char name[16];  // NUL-terminated
    std::uint8_t reserved[16];
};
struct TimeValue {
    std::int64_t seconds;
    std::int32_t microseconds;
};

constexpr std::size_t argumentSize(unsigned long request) {
    return (request >> 16) & 0x1FFF;
}
static_assert(argumentSize(BIOCSBLEN) == sizeof(std::uint32_t));
static_assert(argumentSize(BIOCSETF) == sizeof(Program));
static_assert(argumentSize(BIOCSETIF) == sizeof(InterfaceRequest));
static_assert(argumentSize(BIOCSRTIMEOUT) == sizeof(TimeValue));
static_assert(argumentSize(BIOCIMMEDIATE) == sizeof(std::uint32_t));

// Address families as the address bytes give them (byte 1).
inline constexpr std::uint8_t familyInet = 2;
inline constexpr std::uint8_t familyLink = 18;
inline constexpr std::uint8_t familyInet6 = 30;

// One entry of the interface address list. The address bytes are laid out as the system lays
// out its socket addresses: length at 0, family at 1; a link-layer address (familyLink) has the
// interface type at 4, the name length at 5, the address length at 6, and the name followed by
// the address from 8 on.
struct InterfaceAddress {
    std::string name;
    std::optional<std::vector<std::uint8_t>> address;
};

// A call's outcome: `value` -1 with the system's error number in `error`, or what the call
// returned (a descriptor, a byte count, 0).
struct [[nodiscard]] Result {
    std::int64_t value = 0;
    int error = 0;

    bool failed() const { return value < 0; }
    static Result failure(int error) { return {-1, error}; }
};

// Record header of each frame a read lays into the buffer: capture length at 8, original length
// at 12, header length at 16; the frame follows the header and records start on 4-byte bounds.
inline constexpr std::size_t recordHeaderLength = 18;

class System {
  public:
    virtual ~System() = default;

    // Absent when the list cannot be read.
    virtual std::optional<std::vector<InterfaceAddress>> interfaceAddresses() = 0;
    // Opens a device for reading and writing. EBUSY: another descriptor holds it.
    virtual Result open(std::string_view path) = 0;
    virtual Result ioctl(int descriptor, unsigned long request, void* argument) = 0;
    // One whole frame, from the destination address on.
    virtual Result write(int descriptor, std::span<const std::uint8_t> frame) = 0;
    // Zero or more whole records; the buffer must be as long as the confirmed buffer length.
    virtual Result read(int descriptor, std::span<std::uint8_t> buffer) = 0;
    virtual void close(int descriptor) = 0;
};

// The machine's own devices and interfaces.
System& machine();

// The system's text for an error number.
std::string errorText(int error);

}  // namespace ulvex::platform::bpf
