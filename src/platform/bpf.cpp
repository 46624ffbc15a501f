// The packet filter devices on Linux: each "/dev/bpfN" is a raw packet socket. Which devices are
// in use is kept with a lock file per device in the simulated Mac's /dev (any process using that
// root sees a device as busy while another holds it); a process without a system root has a
// private set of devices. The socket is bound to the interface BIOCSETIF names, the filter
// program is attached as the same classic program, and reads lay the frames into the caller's
// buffer behind record headers as the system's devices do.
#include "platform/bpf.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/filter.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "platform/paths.h"
#include "platform/text.h"

namespace ulvex::platform::bpf {
namespace {

// The limits the system's devices apply to a requested buffer length.
constexpr std::uint32_t minimumBufferLength = 32;
constexpr std::uint32_t maximumBufferLength = 524288;
constexpr std::uint32_t defaultBufferLength = 4096;
constexpr unsigned maximumInstructions = 512;

// Interface types of link-layer addresses.
constexpr std::uint8_t typeOther = 1;
constexpr std::uint8_t typeEthernet = 6;
constexpr std::uint8_t typeLoopback = 24;

static_assert(sizeof(Instruction) == sizeof(sock_filter));

struct Channel {
    int device = -1;
    int lockFile = -1;  // holds the device; -1 for a private device
    bool bound = false;
    std::uint32_t bufferLength = defaultBufferLength;
    bool immediate = false;
    bool headerComplete = false;
    std::optional<std::chrono::microseconds> timeout;
    std::array<std::uint8_t, 6> hardwareAddress{};
};

std::optional<int> deviceNumber(std::string_view path) {
    constexpr std::string_view prefix = "/dev/bpf";
    if (path.substr(0, prefix.size()) != prefix) return std::nullopt;
    std::string_view digits = path.substr(prefix.size());
    if (digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
    const auto number = text::decimal<unsigned>(digits, 255);
    if (!number) return std::nullopt;
    return static_cast<int>(*number);
}

std::size_t aligned(std::size_t length) {
    return (length + 3) & ~std::size_t{3};
}

template <typename T>
void put(std::uint8_t* at, T value) {
    std::memcpy(at, &value, sizeof value);
}

std::vector<std::uint8_t> linkAddress(const char* name, const sockaddr_ll& link) {
    std::size_t nameLength = std::min<std::size_t>(std::strlen(name), 255);
    std::uint8_t type = typeOther;
    std::size_t addressLength = std::min<std::size_t>(link.sll_halen, sizeof link.sll_addr);
    if (link.sll_hatype == ARPHRD_ETHER) {
        type = typeEthernet;
    } else if (link.sll_hatype == ARPHRD_LOOPBACK) {
        // The loopback interface has no hardware address.
        type = typeLoopback;
        addressLength = 0;
    }
    std::size_t length = std::max<std::size_t>(20, 8 + nameLength + addressLength);
    std::vector<std::uint8_t> bytes(length, 0);
    bytes[0] = static_cast<std::uint8_t>(std::min<std::size_t>(length, 255));
    bytes[1] = familyLink;
    put(bytes.data() + 2, static_cast<std::uint16_t>(link.sll_ifindex));
    bytes[4] = type;
    bytes[5] = static_cast<std::uint8_t>(nameLength);
    bytes[6] = static_cast<std::uint8_t>(addressLength);
    std::memcpy(bytes.data() + 8, name, nameLength);
    std::memcpy(bytes.data() + 8 + nameLength, link.sll_addr, addressLength);
    return bytes;
}

// Everything behind the family field is laid out alike; only length and family bytes differ.
std::vector<std::uint8_t> inetAddress(const sockaddr* address, std::size_t length,
                                      std::uint8_t family) {
    std::vector<std::uint8_t> bytes(length, 0);
    bytes[0] = static_cast<std::uint8_t>(length);
    bytes[1] = family;
    std::memcpy(bytes.data() + 2, reinterpret_cast<const std::uint8_t*>(address) + 2, length - 2);
    return bytes;
}

class LinuxSystem final : public System {
  public:
    std::optional<std::vector<InterfaceAddress>> interfaceAddresses() override {
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) != 0) return std::nullopt;
        std::vector<InterfaceAddress> entries;
        for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
            InterfaceAddress item;
            item.name = entry->ifa_name != nullptr ? entry->ifa_name : "";
            if (const sockaddr* address = entry->ifa_addr) {
                if (address->sa_family == AF_PACKET) {
                    item.address = linkAddress(item.name.c_str(),
                                               *reinterpret_cast<const sockaddr_ll*>(address));
                } else if (address->sa_family == AF_INET) {
                    item.address = inetAddress(address, sizeof(sockaddr_in), familyInet);
                } else if (address->sa_family == AF_INET6) {
                    item.address = inetAddress(address, sizeof(sockaddr_in6), familyInet6);
                }
            }
            entries.push_back(std::move(item));
        }
        ::freeifaddrs(list);
        return entries;
    }

    Result open(std::string_view path) override {
        auto number = deviceNumber(path);
        if (!number) return Result::failure(ENOENT);
        int lockFile = -1;
        if (!paths::systemRoot().empty()) {
            std::string directory = paths::map("/dev");
            if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST)
                return Result::failure(errno);
            std::string file = paths::map(path);
            lockFile =
                ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
            if (lockFile < 0) return Result::failure(errno);
            if (::flock(lockFile, LOCK_EX | LOCK_NB) != 0) {
                int error = errno == EWOULDBLOCK ? EBUSY : errno;
                ::close(lockFile);
                return Result::failure(error);
            }
        } else {
            std::lock_guard lock(mutex_);
            if (privateDevices_.count(*number) != 0) return Result::failure(EBUSY);
            privateDevices_.insert(*number);
        }
        // Protocol 0: nothing arrives before BIOCSETIF binds the socket to its interface.
        int socket = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
        if (socket < 0) {
            int error = errno;
            release(*number, lockFile);
            return Result::failure(error);
        }
        std::lock_guard lock(mutex_);
        Channel channel;
        channel.device = *number;
        channel.lockFile = lockFile;
        channels_[socket] = channel;
        return {socket, 0};
    }

    Result ioctl(int descriptor, unsigned long request, void* argument) override {
        std::lock_guard lock(mutex_);
        auto found = channels_.find(descriptor);
        if (found == channels_.end()) return Result::failure(EBADF);
        if (argument == nullptr) return Result::failure(EFAULT);
        Channel& channel = found->second;
        switch (request) {
            case BIOCSBLEN: {
                // The length is fixed once the device is attached to an interface.
                if (channel.bound) return Result::failure(EINVAL);
                auto* length = static_cast<std::uint32_t*>(argument);
                *length = std::clamp(*length, minimumBufferLength, maximumBufferLength);
                channel.bufferLength = *length;
                return {};
            }
            case BIOCSETIF:
                return attach(descriptor, channel, *static_cast<const InterfaceRequest*>(argument));
            case BIOCIMMEDIATE:
                channel.immediate = *static_cast<const std::uint32_t*>(argument) != 0;
                return {};
            case BIOCSHDRCMPLT:
                channel.headerComplete = *static_cast<const std::uint32_t*>(argument) != 0;
                return {};
            case BIOCSRTIMEOUT: {
                const auto& time = *static_cast<const TimeValue*>(argument);
                if (time.seconds < 0 || time.microseconds < 0 || time.microseconds >= 1000000)
                    return Result::failure(EINVAL);
                auto timeout = std::chrono::seconds(time.seconds) +
                               std::chrono::microseconds(time.microseconds);
                if (timeout.count() == 0)
                    channel.timeout.reset();
                else
                    channel.timeout = timeout;
                return {};
            }
            case BIOCSETF:
                return setFilter(descriptor, *static_cast<const Program*>(argument));
            default:
                return Result::failure(ENOTTY);
        }
    }

    Result write(int descriptor, std::span<const std::uint8_t> frame) override {
        Channel channel;
        if (auto error = snapshot(descriptor, channel)) return Result::failure(*error);
        std::vector<std::uint8_t> bytes(frame.begin(), frame.end());
        // Without "header complete" the device writes the interface's own source address.
        if (!channel.headerComplete && bytes.size() >= 12)
            std::copy(channel.hardwareAddress.begin(), channel.hardwareAddress.end(),
                      bytes.begin() + 6);
        ssize_t sent = ::send(descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) return Result::failure(errno);
        return {sent, 0};
    }

    Result read(int descriptor, std::span<std::uint8_t> buffer) override {
        Channel channel;
        if (auto error = snapshot(descriptor, channel)) return Result::failure(*error);
        if (buffer.size() != channel.bufferLength) return Result::failure(EINVAL);
        using Clock = std::chrono::steady_clock;
        std::optional<Clock::time_point> deadline;
        if (channel.timeout) deadline = Clock::now() + *channel.timeout;
        std::size_t used = 0;
        for (;;) {
            pollfd wait{descriptor, POLLIN, 0};
            timespec remaining{};
            timespec* limit = nullptr;
            if (deadline) {
                auto left = std::max(Clock::duration::zero(), *deadline - Clock::now());
                auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
                remaining.tv_sec = static_cast<time_t>(nanos / 1000000000);
                remaining.tv_nsec = static_cast<long>(nanos % 1000000000);
                limit = &remaining;
            }
            int ready = ::ppoll(&wait, 1, limit, nullptr);
            if (ready < 0) {
                if (used > 0) return {static_cast<std::int64_t>(used), 0};
                return Result::failure(errno);
            }
            if (ready == 0) return {static_cast<std::int64_t>(used), 0};
            bool full = drain(descriptor, buffer, used);
            // Immediate mode returns as soon as something is there; otherwise the read waits
            // for a full buffer or the timeout.
            if (used > 0 && (channel.immediate || full))
                return {static_cast<std::int64_t>(used), 0};
        }
    }

    void close(int descriptor) override {
        Channel channel;
        {
            std::lock_guard lock(mutex_);
            auto found = channels_.find(descriptor);
            if (found == channels_.end()) return;
            channel = found->second;
            channels_.erase(found);
        }
        ::close(descriptor);
        release(channel.device, channel.lockFile);
    }

  private:
    void release(int device, int lockFile) {
        if (lockFile >= 0) {
            ::close(lockFile);
        } else {
            std::lock_guard lock(mutex_);
            privateDevices_.erase(device);
        }
    }

    std::optional<int> snapshot(int descriptor, Channel& channel) {
        std::lock_guard lock(mutex_);
        auto found = channels_.find(descriptor);
        if (found == channels_.end()) return EBADF;
        if (!found->second.bound) return ENXIO;
        channel = found->second;
        return std::nullopt;
    }

    static Result attach(int descriptor, Channel& channel, const InterfaceRequest& request) {
        const char* end =
            static_cast<const char*>(std::memchr(request.name, 0, sizeof request.name));
        if (end == nullptr || end == request.name) return Result::failure(ENXIO);
        std::string name(request.name, end);
        unsigned index = ::if_nametoindex(name.c_str());
        if (index == 0) return Result::failure(ENXIO);
        ifreq hardware{};
        std::memcpy(hardware.ifr_name, name.c_str(), name.size() + 1);
        if (::ioctl(descriptor, SIOCGIFHWADDR, &hardware) != 0) return Result::failure(errno);
        sockaddr_ll link{};
        link.sll_family = AF_PACKET;
        link.sll_protocol = htons(ETH_P_ALL);
        link.sll_ifindex = static_cast<int>(index);
        if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&link), sizeof link) != 0)
            return Result::failure(errno);
        std::memcpy(channel.hardwareAddress.data(), hardware.ifr_hwaddr.sa_data,
                    channel.hardwareAddress.size());
        channel.bound = true;
        return {};
    }

    static Result setFilter(int descriptor, const Program& program) {
        if (program.length > maximumInstructions) return Result::failure(EINVAL);
        if (program.length > 0 && program.instructions == nullptr) return Result::failure(EINVAL);
        if (program.length == 0) {
            if (::setsockopt(descriptor, SOL_SOCKET, SO_DETACH_FILTER, nullptr, 0) != 0 &&
                errno != ENOENT)
                return Result::failure(errno);
        } else {
            std::vector<sock_filter> code(program.length);
            std::memcpy(code.data(), program.instructions, code.size() * sizeof(sock_filter));
            sock_fprog attached{static_cast<unsigned short>(code.size()), code.data()};
            if (::setsockopt(descriptor, SOL_SOCKET, SO_ATTACH_FILTER, &attached,
                             sizeof attached) != 0)
                return Result::failure(errno);
        }
        // A new filter starts from an empty buffer: what was captured before it is discarded.
        std::uint8_t discard;
        while (::recv(descriptor, &discard, 1, MSG_DONTWAIT | MSG_TRUNC) >= 0) {
        }
        return {};
    }

    // Lays the queued frames into the buffer from `used` on. True when the next frame no longer
    // fits (it stays queued for the next read).
    static bool drain(int descriptor, std::span<std::uint8_t> buffer, std::size_t& used) {
        for (;;) {
            ssize_t length = ::recv(descriptor, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
            if (length < 0) return false;
            std::size_t space = buffer.size() - used;
            std::size_t capture = static_cast<std::size_t>(length);
            if (recordHeaderLength + capture > space) {
                if (used > 0) return true;
                // A frame longer than the whole buffer is cut to fit.
                capture = space - recordHeaderLength;
            }
            std::uint8_t* record = buffer.data() + used;
            ssize_t got =
                ::recv(descriptor, record + recordHeaderLength, capture, MSG_DONTWAIT | MSG_TRUNC);
            if (got < 0) return false;
            std::size_t captured = std::min(capture, static_cast<std::size_t>(got));
            auto now = std::chrono::system_clock::now().time_since_epoch();
            auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
            put(record + 0, static_cast<std::uint32_t>(micros / 1000000));
            put(record + 4, static_cast<std::uint32_t>(micros % 1000000));
            put(record + 8, static_cast<std::uint32_t>(captured));
            put(record + 12, static_cast<std::uint32_t>(got));
            put(record + 16, static_cast<std::uint16_t>(recordHeaderLength));
            std::size_t next = std::min(aligned(recordHeaderLength + captured), space);
            std::fill(record + recordHeaderLength + captured, record + next, 0);
            used += next;
        }
    }

    std::mutex mutex_;
    std::map<int, Channel> channels_;
    std::set<int> privateDevices_;
};

}  // namespace

System& machine() {
    // Never destroyed: a probe on a worker thread may still use it while the process exits.
    static LinuxSystem* system = new LinuxSystem;
    return *system;
}

std::string errorText(int error) {
    return std::generic_category().message(error);
}

}  // namespace ulvex::platform::bpf
