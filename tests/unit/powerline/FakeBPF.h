#pragma once

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/bpf.h"
#include "powerline/HomePlugAV.h"

// A BPF device and interface list with scripted answers, recording every call.
namespace ulvex::testing {

namespace bpf = platform::bpf;

// A link-layer entry laid out as the system lays it out.
inline bpf::InterfaceAddress linkEntry(const std::string& name, std::vector<std::uint8_t> address) {
    std::vector<std::uint8_t> bytes = {0,
                                       bpf::familyLink,
                                       1,
                                       0,
                                       6,
                                       static_cast<std::uint8_t>(name.size()),
                                       static_cast<std::uint8_t>(address.size()),
                                       0};
    bytes.insert(bytes.end(), name.begin(), name.end());
    bytes.insert(bytes.end(), address.begin(), address.end());
    bytes.resize(std::max<std::size_t>(bytes.size(), 20), 0);
    bytes[0] = static_cast<std::uint8_t>(bytes.size());
    return {name, bytes};
}

// Frames laid out as a read lays them: an 18-byte record header, records 4-byte aligned.
inline std::vector<std::uint8_t> recordsOf(
    const std::vector<powerline::HomePlugAV::Bytes>& frames) {
    std::vector<std::uint8_t> buffer;
    for (const auto& frame : frames) {
        std::size_t start = buffer.size();
        buffer.resize(start + bpf::recordHeaderLength, 0);
        auto length = static_cast<std::uint32_t>(frame.size());
        std::uint16_t header = bpf::recordHeaderLength;
        std::memcpy(buffer.data() + start + 8, &length, 4);
        std::memcpy(buffer.data() + start + 12, &length, 4);
        std::memcpy(buffer.data() + start + 16, &header, 2);
        buffer.insert(buffer.end(), frame.begin(), frame.end());
        buffer.resize((buffer.size() + 3) & ~std::size_t{3}, 0);
    }
    return buffer;
}

// Open errors for every device: all busy.
inline std::map<std::string, int> allDevicesBusy() {
    std::map<std::string, int> errors;
    for (int n = 0; n < 256; ++n)
        errors["/dev/bpf" + std::to_string(n)] = EBUSY;
    return errors;
}

class FakeBPF : public bpf::System {
  public:
    static constexpr int descriptor = 7;

    // What reads return, in order: records, or an error number. A read is only given once the
    // device has seen `afterWrites` writes (answers come after their requests); with nothing
    // due a read waits a millisecond and returns 0 bytes, like a read timeout.
    struct ScriptedRead {
        std::vector<std::uint8_t> bytes;
        int error = 0;
        std::size_t afterWrites = 0;
    };

    std::optional<std::vector<bpf::InterfaceAddress>> addresses;
    std::map<std::string, int> openErrors;  // path -> errno
    std::map<unsigned long, int> ioctlErrors;
    std::uint32_t confirmedBufferLength = 32768;
    std::map<std::size_t, int> writeErrors;  // index of the write -> errno
    std::vector<ScriptedRead> reads;

    std::vector<std::string> opened;
    std::vector<unsigned long> ioctls;
    std::uint32_t requestedBufferLength = 0;
    std::string boundName;
    std::vector<std::uint8_t> boundRequest;
    std::vector<std::uint32_t> flags;  // immediate, header complete
    std::optional<bpf::TimeValue> timeout;
    std::vector<bpf::Instruction> program;
    std::vector<powerline::HomePlugAV::Bytes> written;
    int closes = 0;

    std::optional<std::vector<bpf::InterfaceAddress>> interfaceAddresses() override {
        return addresses;
    }

    bpf::Result open(std::string_view path) override {
        opened.emplace_back(path);
        if (auto found = openErrors.find(std::string(path)); found != openErrors.end())
            return bpf::Result::failure(found->second);
        return {descriptor, 0};
    }

    bpf::Result ioctl(int, unsigned long request, void* argument) override {
        ioctls.push_back(request);
        if (auto found = ioctlErrors.find(request); found != ioctlErrors.end())
            return bpf::Result::failure(found->second);
        if (request == bpf::BIOCSBLEN) {
            auto* length = static_cast<std::uint32_t*>(argument);
            requestedBufferLength = *length;
            *length = confirmedBufferLength;
        } else if (request == bpf::BIOCSETIF) {
            auto* bytes = static_cast<const std::uint8_t*>(argument);
            boundRequest.assign(bytes, bytes + sizeof(bpf::InterfaceRequest));
            boundName = static_cast<const bpf::InterfaceRequest*>(argument)->name;
        } else if (request == bpf::BIOCIMMEDIATE || request == bpf::BIOCSHDRCMPLT) {
            flags.push_back(*static_cast<const std::uint32_t*>(argument));
        } else if (request == bpf::BIOCSRTIMEOUT) {
            timeout = *static_cast<const bpf::TimeValue*>(argument);
        } else if (request == bpf::BIOCSETF) {
            const auto* given = static_cast<const bpf::Program*>(argument);
            program.assign(given->instructions, given->instructions + given->length);
        }
        return {};
    }

    bpf::Result write(int, std::span<const std::uint8_t> frame) override {
        std::lock_guard lock(mutex_);
        std::size_t index = writeCalls_++;
        if (auto found = writeErrors.find(index); found != writeErrors.end())
            return bpf::Result::failure(found->second);
        written.emplace_back(frame.begin(), frame.end());
        return {static_cast<std::int64_t>(frame.size()), 0};
    }

    bpf::Result read(int, std::span<std::uint8_t> buffer) override {
        {
            std::lock_guard lock(mutex_);
            if (nextRead_ < reads.size() && writeCalls_ >= reads[nextRead_].afterWrites) {
                const ScriptedRead& read = reads[nextRead_++];
                if (read.error != 0) return bpf::Result::failure(read.error);
                std::size_t length = std::min(read.bytes.size(), buffer.size());
                std::memcpy(buffer.data(), read.bytes.data(), length);
                return {static_cast<std::int64_t>(length), 0};
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return {0, 0};
    }

    void close(int) override { ++closes; }

  private:
    std::mutex mutex_;
    std::size_t writeCalls_ = 0;
    std::size_t nextRead_ = 0;
};

}  // namespace ulvex::testing
